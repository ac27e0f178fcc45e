// SessionClock: the session's one timeline.
//
// Every stamp the session produces is nanoseconds since the session was
// built, read from the host's monotonic clock (CLOCK_MONOTONIC), with a
// wall-clock twin computed from the same reading: t_unix_ns = anchor_unix_ns
// + t_ns. The anchor pairs one monotonic reading with one wall-clock reading,
// chosen at capture() from five paired reads as the one whose two monotonic
// reads lay closest together; it is what the session reports as its
// ClockAnchor. A later wall-clock step never moves session time or the anchor.
//
// Ownership: a plain value that owns nothing; the session builder captures it
// once and copies it into every thread that stamps time.
//
// Thread safety: immutable after capture; stamp_now() may be called from any
// thread, takes no lock and does not allocate.
#ifndef OSTREL_INGEST_CLOCK_H_
#define OSTREL_INGEST_CLOCK_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "ostrel/types/time.h"
#include "ostrel/v0/descriptors.pb.h"

namespace ostrel::ingest {

// The one way capture can fail.
struct ClockError {
  // "system clock before the unix epoch"
  std::string message() const;
  bool operator==(const ClockError&) const = default;
};

// One host clock reading, as the operating system reports it.
struct ClockReading {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
};

// One paired read: monotonic, then wall clock, then monotonic again.
struct CaptureSample {
  ClockReading before;
  ClockReading wall;
  ClockReading after;
};

class SessionClock final : public types::Clock {
 public:
  // Number of paired reads capture() takes.
  static constexpr int kCaptureSamples = 5;

  // Takes kCaptureSamples paired reads of the host clocks and anchors the
  // timeline on the best one. Fails only when the wall clock reads before
  // 1970-01-01.
  static std::expected<SessionClock, ClockError> capture();

  // The anchor choice on its own: the first sample with the strictly smallest
  // monotonic delta (ties keep the earlier one). `samples` must not be empty.
  // Fails when any wall reading lies before the epoch.
  static std::expected<SessionClock, ClockError> from_samples(std::span<const CaptureSample> samples);

  // (elapsed since the origin, its wall-clock twin). Never fails.
  types::Stamp stamp_now() const override;
  // The same for a given monotonic reading (capture() uses the host's).
  types::Stamp stamp_at(ClockReading monotonic) const;

  // Session time of the anchor: always 0, the timeline starts there.
  std::int64_t anchor_monotonic_ns() const { return 0; }
  // Wall-clock nanoseconds since the epoch read at the anchor.
  std::int64_t anchor_unix_ns() const { return anchor_unix_ns_; }
  // The monotonic reading that is t = 0.
  ClockReading origin() const { return origin_; }
  v0::ClockAnchor anchor_pb() const;

 private:
  SessionClock(ClockReading origin, std::int64_t anchor_unix_ns)
      : origin_(origin), anchor_unix_ns_(anchor_unix_ns) {}

  ClockReading origin_;
  std::int64_t anchor_unix_ns_ = 0;
};

}  // namespace ostrel::ingest

#endif  // OSTREL_INGEST_CLOCK_H_
