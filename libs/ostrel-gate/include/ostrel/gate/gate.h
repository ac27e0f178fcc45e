// The gate: the per-tick arbitration on the integrator's control-loop thread.
//
// Each call of Gate::gate is one tick of the integrator's loop: the caller
// offers its policy's action and learns what to do with this tick (dispatch
// its own action, an intervention action or a blend, dispatch nothing, or
// hold). The answer depends only on the current GatePlan, which the reducer
// publishes into GateShared, and on the intervention steps due in the intake.
// Every tick leaves one GateRecord in the episode's record ring for the
// reducer and updates the shared TickStats; a tick with the caller's
// observation also makes it the newest one the tripwires see, when the
// session has tripwires.
//
// The tick never waits on another thread: the plan is read through a
// lock-free PlanCell, records leave through a single-producer single-consumer
// ring that drops (and counts) when full, and the only lock is the short
// intake lock of an INTERVENTION tick; observations leave through a
// LatestCell. It does not allocate for actions of up
// to 16 values and proprioception of up to 32 values.
#ifndef OSTREL_GATE_GATE_H_
#define OSTREL_GATE_GATE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "ostrel/gate/action.h"
#include "ostrel/gate/jitter.h"
#include "ostrel/gate/plan.h"
#include "ostrel/gate/stats.h"
#include "ostrel/ingest/latest_cell.h"
#include "ostrel/ingest/ring.h"
#include "ostrel/types/mutex.h"
#include "ostrel/types/provenance.h"
#include "ostrel/types/time.h"
#include "ostrel/v0/control.pb.h"

namespace ostrel::gate {

// What one tick decided.
struct GateDecision {
  // The caller dispatches its own action; provenance Policy.
  struct Pass {
    types::ProvenanceTag provenance;
  };
  // The caller dispatches the intervention action instead.
  struct Substitute {
    OwnedAction action;
    types::ProvenanceTag provenance;
  };
  // The caller dispatches a cross-fade towards the intervention action.
  struct Blend {
    OwnedAction action;
    types::ProvenanceTag provenance;
    float progress;  // in [0, 1)
  };
  // The caller dispatches nothing: the session or a hosted agent drives.
  struct Noop {
    types::ProvenanceTag provenance;
  };
  // The caller dispatches nothing and holds.
  struct Hold {};

  std::variant<Pass, Substitute, Blend, Noop, Hold> decision;

  // "pass", "substitute", "blend", "noop" or "hold".
  std::string_view kind() const;
  // The action to dispatch for Substitute and Blend; null otherwise.
  const OwnedAction* action() const;
  // The decision's provenance; null for Hold.
  const types::ProvenanceTag* provenance() const;
  // The blend progress for Blend; nothing otherwise.
  std::optional<float> progress() const;
};

enum class RecordKind : std::uint8_t {
  Pass = 0,
  Substitute = 1,
  Blend = 2,
  BypassNoop = 3,
  Hold = 4,
  ResetNoop = 5,
  AgentNoop = 6,
};

// The no-op reason the recording writes for a kind; nothing for the kinds
// that dispatched an action.
std::optional<v0::NoopReason> noop_reason(RecordKind kind);

// The tag of passes, and of holds with nothing due: Policy, no actor, no
// bypass. Lives for the whole process.
const types::ProvenanceTag& policy_tag();

// One tick, as the reducer records it. (Members are ordered so that a tick
// without proprioception writes few cache lines of its ring slot.)
//
// provenance points into the plan the tick ran under (or at policy_tag())
// instead of copying the tag: a copy would take a reference on the claim's
// actor on the gate's thread and drop it on the reducer's, moving that count
// between cores on every intervention tick. The plan is kept alive by the
// ring itself: the first record pushed under a plan carries it in `plan`, and
// no record that points into a plan follows the record carrying the next one.
// A consumer that reads provenance therefore keeps the newest `plan` it has
// taken until a later record brings another (or keeps every record).
struct GateRecord {
  std::int64_t t_ns = 0;       // session clock
  std::int64_t t_unix_ns = 0;  // its wall-clock twin
  std::uint64_t tick = 0;      // the gate's tick count after this tick
  RecordKind kind = RecordKind::Pass;
  std::optional<float> progress;  // for blend
  const types::ProvenanceTag* provenance = &policy_tag();  // never null
  std::shared_ptr<const GatePlan> plan;  // see above; usually null
  std::optional<OwnedAction> action;     // for pass, substitute and blend
  std::optional<ProprioValues> proprio;  // the caller's, when it passed any
};

// The caller's observation of one tick, for the tripwires: they read it
// straight from the gate, not from the records, so neither a busy reducer
// nor a full record ring delays them.
struct TickObservation {
  std::int64_t t_ns = 0;  // session clock
  ProprioValues values;
};
using ObservationCell = ingest::LatestCell<TickObservation>;

inline constexpr std::size_t kRecordSlots = 8192;
using RecordProducer = ingest::SpscProducer<GateRecord, kRecordSlots>;
using RecordConsumer = ingest::SpscConsumer<GateRecord, kRecordSlots>;

// A fresh record ring for one episode: the gate keeps the producer, the
// reducer drains the consumer.
std::pair<RecordProducer, RecordConsumer> make_record_ring();

// The gate state shared by a session's gate ticks, the reducer (plans, intake
// clears), the bypass pump (intake pops, tick stats) and diagnostics. Created
// once per session with create(); shared by reference count among those
// threads, freed by the last holder.
//
// Thread safety: every member may be called from any thread. Plans are
// lock-free (PlanCell); the intake is behind one mutex, held only for a drain
// and one pop or a clear, and never together with another lock; TickStats is
// lock-free.
class GateShared {
 public:
  struct Created {
    std::shared_ptr<GateShared> shared;
    // The incoming-action ring's producer end, for the intake threads.
    IntakeProducer intake;
  };

  // initial: the first plan (the session uses PassthroughPlan).
  // playout_delay_ns: the jitter buffer's delay (the session uses 20 ms;
  // negative counts as 0). keep_on_new_stream: true exactly when the robot
  // declares replan ChunkBoundary. share_observations: ticks publish the
  // caller's observations (the session does when it has tripwires).
  static Created create(GatePlan initial, std::int64_t playout_delay_ns, bool keep_on_new_stream,
                        bool share_observations = false);

  GateShared(const GateShared&) = delete;
  GateShared& operator=(const GateShared&) = delete;

  // Replaces the plan; ticks already holding the previous plan finish with it.
  // Does not clear the intake: a caller installing a passthrough plan calls
  // clear_intake() as well. Returns the stored plan: the first record the
  // gate writes under it carries this same pointer (GateRecord::plan).
  std::shared_ptr<const GatePlan> store_plan(GatePlan plan);
  std::shared_ptr<const GatePlan> plan() const { return plan_.load(); }
  PlanCell::Pin pin_plan() const { return plan_.pin(); }
  // PlanCell::version of the plan cell.
  std::uint64_t plan_version() const { return plan_.version(); }

  // Under the intake lock: StreamIntake::pop_due / next_due_ns / clear.
  std::optional<OwnedAction> pop_due(std::int64_t now_ns) EXCLUDES(intake_mu_);
  std::optional<std::int64_t> next_due_ns() EXCLUDES(intake_mu_);
  void clear_intake() EXCLUDES(intake_mu_);
  // Under the intake lock: fn(const StreamIntake&), e.g. to read counters.
  template <class Fn>
  auto inspect_intake(Fn&& fn) const EXCLUDES(intake_mu_) {
    types::MutexLock lock(intake_mu_);
    return fn(static_cast<const StreamIntake&>(intake_));
  }

  TickStats& tick_stats() { return stats_; }
  const TickStats& tick_stats() const { return stats_; }

  // The ticks' newest observation; null unless created sharing them. Its
  // latest() has one reader, the tripwire evaluator.
  ObservationCell* observations() const { return observations_.get(); }

 private:
  GateShared(GatePlan initial, IntakeConsumer incoming, std::int64_t playout_delay_ns, bool keep_on_new_stream,
             bool share_observations);

  PlanCell plan_;
  const std::unique_ptr<ObservationCell> observations_;
  mutable types::Mutex intake_mu_;
  StreamIntake intake_ GUARDED_BY(intake_mu_);
  TickStats stats_;
};

// One episode handle's gate. Owned by the episode handle; gate() runs on the
// caller's thread.
//
// Thread safety: one call at a time (the episode handle serialises them);
// tick_count(), records_dropped() and last_action() under the same
// serialisation.
class Gate {
 public:
  // clock: the session timeline (shared with the session's other
  // components). records: the producer end of this episode's record ring.
  Gate(std::shared_ptr<GateShared> shared, std::shared_ptr<const types::Clock> clock, RecordProducer records);

  // One tick. values: the policy's action in the declared flat layout;
  // gripper: its gripper command; proprio: the caller's observation.
  GateDecision gate(std::span<const double> values, std::optional<double> gripper,
                    std::optional<std::span<const double>> proprio);

  std::uint64_t tick_count() const { return tick_count_; }
  // Records lost because the ring was full.
  std::uint64_t records_dropped() const { return records_dropped_; }
  // The action the last dispatching tick handed out; the origin of blends.
  const std::optional<OwnedAction>& last_action() const { return last_action_; }

 private:
  GateDecision intervene(const InterventionPlan& plan, const types::Stamp& stamp,
                         std::optional<std::span<const double>> proprio);
  void push_record(const types::Stamp& stamp, std::optional<std::span<const double>> proprio, RecordKind kind,
                   const OwnedAction* action, const types::ProvenanceTag& provenance,
                   std::optional<float> progress);

  std::shared_ptr<GateShared> shared_;
  ObservationCell* observations_;  // shared_->observations(), kept alive by shared_
  std::shared_ptr<const types::Clock> clock_;
  RecordProducer records_;
  // The plan this gate last loaded and the cell's version just before that
  // load; reloaded when the version moves, so a tick normally reads the plan
  // with one plain atomic load.
  std::shared_ptr<const GatePlan> plan_;
  std::uint64_t plan_version_ = 0;
  // plan_ until a record has carried it into the ring (GateRecord::plan).
  std::shared_ptr<const GatePlan> plan_to_carry_;
  std::optional<OwnedAction> last_action_;
  std::uint64_t tick_count_ = 0;
  std::uint64_t records_dropped_ = 0;
};

}  // namespace ostrel::gate

#endif  // OSTREL_GATE_GATE_H_
