#include "ostrel/ingest/clock.h"

#include <time.h>

#include <array>
#include <cassert>
#include <cstdint>

namespace ostrel::ingest {
namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

ClockReading read(clockid_t id) {
  timespec ts{};
  // Cannot fail for these two clocks on a POSIX host.
  clock_gettime(id, &ts);
  return ClockReading{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

// Kept in 128 bits so that no pair of readings can overflow the comparison.
__int128 delta_ns(const CaptureSample& s) {
  return (static_cast<__int128>(s.after.sec) - s.before.sec) * kNsPerSec +
         (static_cast<__int128>(s.after.nsec) - s.before.nsec);
}

// seconds x 1e9 + nanoseconds, wrapping like the 64-bit arithmetic it is.
std::int64_t wall_ns(const ClockReading& r) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(r.sec) * kNsPerSec +
                                   static_cast<std::uint64_t>(r.nsec));
}

bool before_epoch(const ClockReading& r) { return r.sec < 0 || (r.sec == 0 && r.nsec < 0); }

}  // namespace

std::string ClockError::message() const { return "system clock before the unix epoch"; }

std::expected<SessionClock, ClockError> SessionClock::capture() {
  std::array<CaptureSample, kCaptureSamples> samples;
  for (CaptureSample& s : samples) {
    s.before = read(CLOCK_MONOTONIC);
    s.wall = read(CLOCK_REALTIME);
    s.after = read(CLOCK_MONOTONIC);
  }
  return from_samples(samples);
}

std::expected<SessionClock, ClockError> SessionClock::from_samples(
    std::span<const CaptureSample> samples) {
  assert(!samples.empty());
  for (const CaptureSample& s : samples) {
    if (before_epoch(s.wall)) return std::unexpected(ClockError{});
  }
  const CaptureSample* best = &samples.front();
  __int128 best_delta = delta_ns(*best);
  for (const CaptureSample& s : samples.subspan(1)) {
    const __int128 d = delta_ns(s);
    if (d < best_delta) {
      best = &s;
      best_delta = d;
    }
  }
  return SessionClock(best->before, wall_ns(best->wall));
}

types::Stamp SessionClock::stamp_now() const { return stamp_at(read(CLOCK_MONOTONIC)); }

types::Stamp SessionClock::stamp_at(ClockReading monotonic) const {
  const std::int64_t t = (monotonic.sec - origin_.sec) * kNsPerSec + (monotonic.nsec - origin_.nsec);
  // The anchor's session time is 0, so the twin is the anchor plus t.
  return {t, anchor_unix_ns_ + t - anchor_monotonic_ns()};
}

v0::ClockAnchor SessionClock::anchor_pb() const {
  v0::ClockAnchor pb;
  pb.set_monotonic_ns(anchor_monotonic_ns());
  pb.set_unix_ns(anchor_unix_ns_);
  return pb;
}

}  // namespace ostrel::ingest
