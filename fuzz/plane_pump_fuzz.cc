// What the control plane sends, through the plane pump's forwarding into a
// reducer over fake verbs, stepped on this thread with a manual clock.
//
// Input: the first byte picks the handoff policy and whether directive acks
// were negotiated. Then records of [kind][length lo][length hi][payload]:
//   kind % 8 = 0  payload is a GateServerMessage
//              1  a HeartbeatAck
//              2  a ResetProgress
//              3  (local) open an episode "ep-<n>", reset it and start it
//              4  (local) let time pass (payload[0] x 10 ms) and run a turn
//              5  (local) terminate the current episode
//              6  a GateServerMessage again (the common case)
//              7  (local) a verb outcome: payload[0] % 5 is the verb,
//                 payload[0] & 8 a failure; empty: HOLD succeeded
// Outcomes come only from the input, never from the dispatch thread running
// the fake verbs, so every input is reproducible and a HoldFirst engage can
// land once its HOLD is reported.
//
// Checks after each record:
//  - every acknowledgement group the pump attached gets exactly one
//    DirectiveAck, naming its directive, once its inputs were stepped; no
//    other ack appears;
//  - the mirror agrees with the state machine on the claim and, once
//    published, the gate;
//  - the state machine's own invariants hold (no handoff outside ENGAGE,
//    gate RESET only with a reset window, POST_RESET with a pinned outcome).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ostrel/fsm/config.h"
#include "ostrel/gate/gate.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/runtime/plane_pump.h"
#include "ostrel/runtime/reducer.h"
#include "ostrel/runtime/testing/fake_plane.h"
#include "ostrel/runtime/testing/fake_verbs.h"
#include "ostrel/types/time.h"

namespace {

using namespace ostrel;
namespace rt = ostrel::runtime;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "plane_pump_fuzz: %s\n", what);
  std::abort();
}

types::ActionSpace two_joint_space() {
  types::JointPosition joints;
  for (const char* name : {"j0", "j1"}) {
    types::JointDescriptor joint;
    joint.name = name;
    joints.joints.push_back(joint);
  }
  types::ActionSpace space;
  space.spec = std::move(joints);
  space.rate_hz = 100;
  return space;
}

// One session's reducer with the plane pump in front of it.
class Harness {
 public:
  Harness(fsm::HandoffKind handoff, bool acks) : acks_(acks) {
    clock_ = std::make_shared<types::ManualClock>(1'000'000'000, 1'700'000'000'000'000'000);
    auto created = gate::GateShared::create(gate::PassthroughPlan{}, 20'000'000, false);
    gate_ = created.shared;
    auto [outcome_tx, outcome_rx] = ingest::make_channel<rt::VerbOutcome>();
    outcomes_.emplace(std::move(outcome_rx));
    verbs_ = rt::VerbDispatch::spawn(rt::testing::recording_registry(journal_), clock_, std::move(outcome_tx));
    plane_ = std::make_shared<rt::testing::RecordingPlaneSink>();
    mirror_ = std::make_shared<rt::Mirror>();
    auto [in_tx, in_rx] = ingest::make_channel<rt::Injected>();
    auto [proprio_tx, proprio_rx] = ingest::make_channel<rt::ProprioReport>();
    auto [dispatched_tx, dispatched_rx] = ingest::make_channel<rt::DispatchedAction>();
    inputs_rx_.emplace(std::move(in_rx));
    proprio_tx_.emplace(std::move(proprio_tx));
    dispatched_tx_.emplace(std::move(dispatched_tx));

    reducer_ = std::make_unique<rt::Reducer>(rt::ReducerParts{
        .config = fsm::SessionConfig::minimal("customer-loop", handoff, 0, v0::LEASE_ENFORCEMENT_ADVISORY),
        .space = two_joint_space(),
        .recording_dir = std::nullopt,
        .manifest = std::nullopt,
        .project = "proj",
        .robot_description_digest = "fnv1a:0123456789abcdef",
        .post_reset_spec = std::nullopt,
        .clock = clock_,
        .anchor = {0, 1'700'000'000'000'000'000},
        .gate = gate_,
        .verbs = verbs_,
        .mirror = mirror_,
        .client = plane_,
        .task = std::make_shared<rt::TaskCell>(),
        .record_handoff = std::make_shared<rt::RecordHandoff>(),
        .obs_slot = nullptr,
        .proprio_rx = std::move(proprio_rx),
        .dispatched_rx = std::move(dispatched_rx),
        .inputs = in_tx,
        .token_seed = 7,
    });
    pump_.emplace(rt::PlanePumpParts{
        .clock = clock_,
        .mirror = mirror_,
        .client = nullptr,
        .inputs = std::move(in_tx),
        .chunk_intake = std::make_shared<rt::ChunkIntake>(),
        .stream_intake = std::make_shared<rt::StreamIntakeProducer>(std::move(created.intake)),
        .space = two_joint_space(),
        .id_seed = 11,
    });
  }

  ~Harness() {
    verbs_->stop();
    verbs_->join();
  }

  std::int64_t now() const { return clock_->stamp_now().first; }

  void forward(const controlplane::ServerMsg& msg) {
    const std::size_t acks_before = plane_->acks().size();
    pump_->forward_server_msg(msg, now(), acks_);
    std::vector<std::string> groups;
    std::set<const rt::AckGroup*> seen;
    std::vector<rt::Injected> injected;
    while (auto in = inputs_rx_->try_recv()) injected.push_back(std::move(*in));
    for (const rt::Injected& in : injected) {
      if (in.ack && seen.insert(in.ack.get()).second) groups.push_back(in.ack->directive_id());
    }
    if (!acks_ && !groups.empty()) fail("an ack group without negotiated acks");
    for (rt::Injected& in : injected) step(std::move(in));
    const std::vector<v0::DirectiveAck> acks = plane_->acks();
    if (acks.size() - acks_before != groups.size()) fail("directive acks do not match the groups attached");
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (acks[acks_before + i].directive_id() != groups[i]) fail("an ack names another directive");
    }
    // The intake ring is the gate's; a tick would take these.
    while (gate_->pop_due(INT64_MAX)) {
    }
  }

  void local(fsm::SessionInput input) { step(rt::Injected{std::move(input), nullptr}); }

  void pass_time(std::int64_t ns) {
    clock_->advance(ns);
    if (!reducer_->begin_turn()) fail("reducer shut down");
    drain_fed_back();
  }

  const fsm::SessionFsm& fsm() const { return reducer_->fsm(); }
  rt::Status status() const { return mirror_->read(); }

 private:
  void step(rt::Injected in) {
    reducer_->step_and_apply(std::move(in));
    drain_fed_back();
  }
  void drain_fed_back() {
    while (auto fed_back = inputs_rx_->try_recv()) {
      if (fed_back->ack) fail("a fed-back input carries an ack group");
      reducer_->step_and_apply(std::move(*fed_back));
    }
  }

  const bool acks_;
  rt::testing::VerbJournal journal_;
  std::shared_ptr<types::ManualClock> clock_;
  std::shared_ptr<gate::GateShared> gate_;
  std::optional<ingest::Receiver<rt::VerbOutcome>> outcomes_;
  std::shared_ptr<rt::VerbDispatch> verbs_;
  std::shared_ptr<rt::testing::RecordingPlaneSink> plane_;
  std::shared_ptr<rt::Mirror> mirror_;
  std::optional<ingest::Receiver<rt::Injected>> inputs_rx_;
  std::optional<ingest::Sender<rt::ProprioReport>> proprio_tx_;
  std::optional<ingest::Sender<rt::DispatchedAction>> dispatched_tx_;
  std::unique_ptr<rt::Reducer> reducer_;
  std::optional<rt::PlanePump> pump_;
};

void check(const Harness& h) {
  const fsm::SessionFsm& s = h.fsm();
  const rt::Status status = h.status();
  if (status.claim_held != s.claim.has_value()) fail("mirror and state machine disagree on the claim");
  // Until an input is accepted nothing is published (the builder publishes
  // a running session's first status).
  if (status.gate_mode != rt::kGateModeUnpublished && status.gate_mode != static_cast<std::uint8_t>(s.gate_mode)) {
    fail("mirror and state machine disagree on the gate");
  }
  const bool engaging = s.episode && s.episode->phase.in_intervention(fsm::SubPhase::Engage);
  if (s.handoff_stage != fsm::HandoffStage::Idle && !engaging) fail("an engage handoff outside ENGAGE");
  const fsm::PhaseKind p = s.episode ? s.episode->phase.kind : fsm::PhaseKind::None;
  if (s.gate_mode == fsm::GateMode::Reset &&
      !((p == fsm::PhaseKind::Resetting || p == fsm::PhaseKind::PostReset) && s.episode->reset_window)) {
    fail("gate RESET without an open reset window");
  }
  if (p == fsm::PhaseKind::PostReset && s.episode->pinned_outcome == fsm::TerminalOutcome::None) {
    fail("POST_RESET without a pinned outcome");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr fsm::HandoffKind kHandoffs[] = {fsm::HandoffKind::Immediate, fsm::HandoffKind::ChunkBoundary,
                                                   fsm::HandoffKind::HoldFirst};
  Harness h(kHandoffs[data[0] % 3], (data[0] & 4) != 0);
  int episodes = 0;
  fuzz::Records records(data + 1, size - 1);
  std::uint8_t tag = 0;
  std::string payload;
  while (records.next(tag, payload)) {
    const std::uint8_t kind = tag % 8;
    switch (kind) {
      case 1: {
        v0::HeartbeatAck msg;
        if (msg.ParseFromString(payload)) h.forward(msg);
        break;
      }
      case 2: {
        v0::ResetProgress msg;
        if (msg.ParseFromString(payload)) h.forward(msg);
        break;
      }
      case 3: {
        const std::int64_t t = h.now();
        h.local(fsm::input::OpenEpisode{t, types::EpisodeId("ep-" + std::to_string(++episodes))});
        h.local(fsm::input::ResetResult{t, true, fsm::Verification::Passed});
        h.local(fsm::input::Start{t});
        break;
      }
      case 4:
        h.pass_time((payload.empty() ? 1 : static_cast<std::uint8_t>(payload[0])) * 10'000'000LL);
        break;
      case 5:
        h.local(fsm::input::Terminate{h.now(), fsm::TerminalOutcome::Success, "done"});
        break;
      case 7: {
        const std::uint8_t b = payload.empty() ? 1 : static_cast<std::uint8_t>(payload[0]);
        const bool ok = (b & 8) == 0;
        h.local(fsm::input::VerbOutcome{h.now(), ok, static_cast<fsm::Verb>(b % 5),
                                        ok ? std::nullopt : std::optional(v0::FAULT_KIND_ADAPTER_ERROR)});
        break;
      }
      default: {
        v0::GateServerMessage msg;
        if (msg.ParseFromString(payload)) h.forward(msg);
        break;
      }
    }
    check(h);
  }
  return 0;
}
