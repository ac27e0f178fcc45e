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
// reports (dimension mismatch, refused chunk, skipped no-op steps).
//
// Lock order: ChunkIntake's mutex, then StreamIntakeProducer's, and never the
// other way round; each is held only for one chunk's or one step's intake.
//
// Ownership: both are created by the session builder and shared by reference
// count with the threads that produce.
// Thread safety: every member may be called from any thread.
#ifndef OSTREL_RUNTIME_INTAKE_H_
#define OSTREL_RUNTIME_INTAKE_H_

#include <cstdint>
#include <mutex>
#include <optional>

#include "ostrel/gate/jitter.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/runtime/ack.h"
#include "ostrel/types/space.h"
#include "ostrel/v0/control.pb.h"

namespace ostrel::runtime {

class StreamIntakeProducer {
 public:
  explicit StreamIntakeProducer(gate::IntakeProducer producer) : producer_(std::move(producer)) {}
  StreamIntakeProducer(const StreamIntakeProducer&) = delete;
  StreamIntakeProducer& operator=(const StreamIntakeProducer&) = delete;

  // Pushes one step; false when the ring was full (the step is dropped).
  bool push(gate::TimedAction&& step);

 private:
  friend class ChunkIntake;
  std::mutex mu_;
  gate::IntakeProducer producer_;  // guarded by mu_
};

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
  // steps the conversion skipped. Steps that find the ring full are dropped.
  void intake(const v0::ActionChunk& chunk, const types::ActionSpace& space, bool ignore_parts, std::int64_t now_ns,
              std::uint64_t claim_generation, StreamIntakeProducer& producer, const ingest::Sender<Injected>& inputs);

  // The last intake sequence number handed out (0 before the first step).
  std::uint64_t last_seq() const;

 private:
  enum Cause { kDimension, kRefused, kSkipped, kCauses };
  // True (and marks it) when `cause` was not yet reported for `generation`.
  bool first_report(Cause cause, std::uint64_t generation);

  mutable std::mutex mu_;
  std::optional<std::uint64_t> reported_[kCauses];  // guarded by mu_
  std::uint64_t seq_ = 0;                           // guarded by mu_
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_INTAKE_H_
