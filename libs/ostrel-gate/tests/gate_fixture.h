// A gate wired the way a session wires it, driven by a manual clock, for the
// gate's tests.
#ifndef OSTREL_GATE_TESTS_GATE_FIXTURE_H_
#define OSTREL_GATE_TESTS_GATE_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/gate/gate.h"
#include "ostrel/types/time.h"

namespace ostrel::gate::testing {

// Every time in these tests is in nanoseconds; this is one millisecond.
inline constexpr std::int64_t kMs = 1'000'000;
inline constexpr std::int64_t kStart = 5'000 * kMs;  // session time of the first tick
// The gate tests expect a record's unix time to be its session time plus this offset.
inline constexpr std::int64_t kUnixOffset = 1'700'000'000'000'000'000;
// This is the playout delay a GateRig uses unless told otherwise. A step due at t plays from t +
// 20 ms.
inline constexpr std::int64_t kDelay = 20 * kMs;

// Each call builds a new actor object; the gate tests compare tags by value against separately
// built ones.
inline types::ProvenanceTag teleop_tag() {
  types::ProvenanceTag tag;
  tag.provenance = types::Provenance::teleop();
  tag.actor = std::make_shared<const types::ActorRef>(
      types::ActorRef{"op-7", "Operator Seven", types::ActorKind::Teleoperator});
  return tag;
}

// With no argument the plan has no blend window, so a due step is substituted directly.
inline InterventionPlan intervention(BlendSchedule schedule = BlendSchedule::none()) {
  return InterventionPlan{teleop_tag(), schedule};
}

// The clock starts at kStart and moves only when a test advances or sets it. The shared cell
// starts under a passthrough plan. The test keeps the intake producer and the record consumer,
// while the gate owns the record producer.
struct GateRig {
  explicit GateRig(std::int64_t playout_delay_ns = kDelay, bool keep_on_new_stream = false,
                   bool share_observations = false)
      : clock(std::make_shared<types::ManualClock>(kStart, kUnixOffset)) {
    GateShared::Created created =
        GateShared::create(PassthroughPlan{}, playout_delay_ns, keep_on_new_stream, share_observations);
    shared = std::move(created.shared);
    intake = std::move(created.intake);
    // tx goes into the gate, which pushes a record each tick; rx stays here for drain.
    auto [tx, rx] = make_record_ring();
    records = std::move(rx);
    gate = std::make_unique<Gate>(shared, clock, std::move(tx));
  }

  // Pushes one media-lane step due (before the playout delay) at t_ns.
  bool push(std::uint64_t seq, std::vector<double> values, std::int64_t t_ns,
            std::optional<double> gripper = {}, std::optional<const char*> part = {}) {
    TimedAction s;
    s.action.values = types::StepValues(std::span<const double>(values));
    s.action.gripper = gripper;
    if (part) s.action.part = types::SharedStr(*part);
    s.seq = seq;
    s.t_ns = t_ns;
    // A false return means the step was not queued; the threads test counts such returns as intake
    // drops.
    return intake.try_push(std::move(s));
  }

  // Pushes one plane-lane step of the chunk `stream`, as the chunk intake
  // does.
  bool push_chunk_step(std::uint64_t seq, std::vector<double> values, std::int64_t t_ns, StreamId stream) {
    TimedAction s;
    s.action.values = types::StepValues(std::span<const double>(values));
    s.stream = stream;
    s.seq = seq;
    s.t_ns = t_ns;
    // This differs from push only in carrying the chunk's StreamId and the plane lane, which the
    // jitter buffer uses for stale and replace rules.
    s.lane = IntakeLane::Plane;
    return intake.try_push(std::move(s));
  }

  GateDecision tick(std::vector<double> values, std::optional<double> gripper = {},
                    std::optional<std::vector<double>> proprio = {}) {
    std::optional<std::span<const double>> p;
    // An absent proprio reaches the gate as nullopt rather than as an empty span.
    if (proprio) p = std::span<const double>(*proprio);
    return gate->gate(values, gripper, p);
  }

  std::vector<GateRecord> drain() {
    std::vector<GateRecord> out;
    // The loop body is empty because the callback collects each record; the loop stops when
    // pop_into reports nothing left.
    while (records.pop_into([&out](GateRecord&& r) { out.push_back(std::move(r)); })) {
    }
    return out;
  }

  // Members are destroyed in reverse order, so gate goes before records, intake, shared and clock.
  std::shared_ptr<types::ManualClock> clock;
  std::shared_ptr<GateShared> shared;
  IntakeProducer intake;
  RecordConsumer records;
  std::unique_ptr<Gate> gate;
};

}  // namespace ostrel::gate::testing

#endif  // OSTREL_GATE_TESTS_GATE_FIXTURE_H_
