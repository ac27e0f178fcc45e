#include "ostrel/gate/stats.h"

namespace ostrel::gate {

void TickStats::record(std::int64_t now_ns) noexcept {
  const std::uint64_t now = now_ns > 0 ? static_cast<std::uint64_t>(now_ns) : 0;
  // Relaxed throughout: readers use these values as independent samples (a
  // last-tick time, a count, interval figures) and never to reach other
  // memory, so no ordering with anything else is needed; atomicity alone keeps
  // every read whole.
  const std::uint64_t previous = last_tick_.exchange(now, std::memory_order_relaxed);
  if (previous == 0) return;
  const std::uint64_t slot = counter_.fetch_add(1, std::memory_order_relaxed);
  // Two handles ticking from two threads may swap in stamps out of order; an
  // interval is never negative.
  const std::uint64_t interval = now > previous ? now - previous : 0;
  intervals_[slot % kIntervalSlots].store(interval, std::memory_order_relaxed);
}

std::optional<std::uint64_t> TickStats::last_tick() const noexcept {
  // Relaxed: see record().
  const std::uint64_t t = last_tick_.load(std::memory_order_relaxed);
  if (t == 0) return std::nullopt;
  return t;
}

std::uint64_t TickStats::counter() const noexcept {
  // Relaxed: see record().
  return counter_.load(std::memory_order_relaxed);
}

std::uint64_t TickStats::interval(std::size_t i) const noexcept {
  // Relaxed: see record().
  return intervals_[i % kIntervalSlots].load(std::memory_order_relaxed);
}

}  // namespace ostrel::gate
