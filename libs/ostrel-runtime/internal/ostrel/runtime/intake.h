// The producer side of the gate's intervention stream intake.
//
// Intervention steps reach the gate's jitter buffer through one
// single-producer single-consumer ring (gate::GateShared holds the consumer
// end). Several threads produce (the plane pump, the media intake, the
// session's chunk test hook), so the producer end lives in
// StreamIntakeProducer behind its own mutex.
//
// ChunkIntake is the intake state of plane-delivered intervention chunks: the
// running step counter that orders chunk steps in the jitter buffer's plane
// lane, and the once-per-claim-generation markers of the three rejection
// reports (dimension mismatch, refused chunk, skipped no-op steps) and of the
// non-finite warning.
//
// An intervention holding a NaN or an infinity (in its values or its
// gripper) never reaches the robot: the producers drop such a chunk or
// teleop packet whole, as if it had never arrived, count it here and warn
// once per claim generation through the runtime log (never under a lock: a
// log sink may wait for a host's lock, the Python interpreter's for one).
//
// Lock order: ChunkIntake's mutex, then StreamIntakeProducer's, and never the
// other way round; each is held only for one chunk's or one step's intake.
//
// Ownership: both are created by the session builder and shared by reference
// count with the threads that produce.
// Thread safety: every member may be called from any thread.
#ifndef OSTREL_RUNTIME_INTAKE_H_
#define OSTREL_RUNTIME_INTAKE_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel/gate/jitter.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/runtime/ack.h"
#include "ostrel/types/mutex.h"
#include "ostrel/types/space.h"
#include "ostrel/v0/control.pb.h"

namespace ostrel::runtime {

class StreamIntakeProducer {
 public:
  explicit StreamIntakeProducer(gate::IntakeProducer producer) : producer_(std::move(producer)) {}
  StreamIntakeProducer(const StreamIntakeProducer&) = delete;
  StreamIntakeProducer& operator=(const StreamIntakeProducer&) = delete;

  // Pushes one step; false when the ring was full (the step is dropped and
  // counted).
  bool push(gate::TimedAction&& step) EXCLUDES(mu_);

  // Counts one chunk or packet dropped for a non-finite value.
  void count_nonfinite() { nonfinite_dropped_.fetch_add(1, std::memory_order_relaxed); }

  // Steps dropped because the ring was full.
  std::uint64_t full_dropped() const { return full_dropped_.load(std::memory_order_relaxed); }
  // Chunks and teleop packets dropped because they held a non-finite value.
  std::uint64_t nonfinite_dropped() const { return nonfinite_dropped_.load(std::memory_order_relaxed); }

 private:
  friend class ChunkIntake;
  bool push_locked(gate::TimedAction&& step) REQUIRES(mu_);

  types::Mutex mu_;
  gate::IntakeProducer producer_ GUARDED_BY(mu_);
  // Statistics, incremented and read relaxed: they order nothing.
  std::atomic<std::uint64_t> full_dropped_{0};
  std::atomic<std::uint64_t> nonfinite_dropped_{0};
};

// False when a value or the gripper is NaN or infinite.
bool all_finite(std::span<const double> values, std::optional<double> gripper);

// The warning of a dropped non-finite intervention, naming `source`.
void warn_nonfinite(std::string_view source);

class ChunkIntake {
 public:
  // The source every report of this intake names.
  static constexpr const char* kSource = "agent-chunk";

  ChunkIntake() = default;
  ChunkIntake(const ChunkIntake&) = delete;
  ChunkIntake& operator=(const ChunkIntake&) = delete;

  // Converts `chunk` against `space` (per-action parts ignored when
  // `ignore_parts`) and pushes its steps into `producer`, in order, each due
  // at now_ns + its offset (saturating) and numbered by the running counter.
  // A chunk that does not convert is dropped; its cause is reported once per
  // claim generation as InterventionRejected on `inputs`, and so are no-op
  // steps the conversion skipped. A chunk with a non-finite value is dropped
  // whole (see above). Steps that find the ring full are dropped.
  void intake(const v0::ActionChunk& chunk, const types::ActionSpace& space, bool ignore_parts, std::int64_t now_ns,
              std::uint64_t claim_generation, StreamIntakeProducer& producer, const ingest::Sender<Injected>& inputs)
      EXCLUDES(mu_);

  // The last intake sequence number handed out (0 before the first step).
  std::uint64_t last_seq() const;

 private:
  enum Cause { kDimension, kRefused, kSkipped, kNonFinite, kCauses };
  // True (and marks it) when `cause` was not yet reported for `generation`.
  bool first_report(Cause cause, std::uint64_t generation) REQUIRES(mu_);

  mutable types::Mutex mu_ ACQUIRED_BEFORE(StreamIntakeProducer::mu_);
  std::optional<std::uint64_t> reported_[kCauses] GUARDED_BY(mu_);
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_INTAKE_H_
