// TickStats: the lock-free record of the caller's tick timing.
//
// The gate calls record() on every tick, on the integrator's control-loop
// thread. Other threads read it without locking: the bypass pump compares
// last_tick() with the session clock every 2 ms to spot a stalled caller loop
// (a gap above 500 ms), and diagnostics read the last 128 tick-to-tick
// intervals.
//
// Owned by GateShared for the whole session.
//
// Thread safety: record() may be called from any thread, but intervals are
// meaningful only with one ticking thread at a time. Readers may run
// concurrently with record(); an interval slot read while it is being
// rewritten yields either its old or its new value, never a torn one.
#ifndef OSTREL_GATE_STATS_H_
#define OSTREL_GATE_STATS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrel::gate {

class TickStats {
 public:
  static constexpr std::size_t kIntervalSlots = 128;

  TickStats() = default;
  TickStats(const TickStats&) = delete;
  TickStats& operator=(const TickStats&) = delete;

  // One tick at session time now_ns (>= 0). The first tick only sets the last
  // tick time; each later one also writes the interval since the previous
  // tick into the next slot, cyclically.
  void record(std::int64_t now_ns) noexcept;

  // Session time of the latest tick; nothing before the first tick.
  std::optional<std::uint64_t> last_tick() const noexcept;

  // Number of intervals written so far (the next slot is counter() % 128).
  std::uint64_t counter() const noexcept;

  // The interval in slot i (i < kIntervalSlots); 0 for a slot never written.
  std::uint64_t interval(std::size_t i) const noexcept;

 private:
  // 0 means no tick yet.
  std::atomic<std::uint64_t> last_tick_{0};
  std::atomic<std::uint64_t> counter_{0};
  std::array<std::atomic<std::uint64_t>, kIntervalSlots> intervals_{};
};

}  // namespace ostrel::gate

#endif  // OSTREL_GATE_STATS_H_
