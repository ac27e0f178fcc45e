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
#include "ostrel/runtime/plane_pump.h"
#include "ostrel/runtime/reducer.h"
#include "ostrel/testing/rig.h"

namespace {

using namespace ostrel;
namespace rt = ostrel::runtime;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "plane_pump_fuzz: %s\n", what);
  std::abort();
}

// The shared reducer rig with a 100 Hz two-joint space (default
// interpolation), recording nothing.
rt::testing::RigOptions rig_options(fsm::HandoffKind handoff) {
  rt::testing::RigOptions options;
  options.handoff = handoff;
  options.space.rate_hz = 100;
  options.space.interpolation = types::ActionSpace().interpolation;
  options.recording = false;
  return options;
}

// One session's reducer with the plane pump in front of it.
class Harness {
 public:
  Harness(fsm::HandoffKind handoff, bool acks) : acks_(acks), rig_(rig_options(handoff)) {
    pump_.emplace(rt::PlanePumpParts{
        .clock = rig_.clock,
        .mirror = rig_.mirror,
        .client = nullptr,
        .inputs = *rig_.inputs,
        .chunk_intake = std::make_shared<rt::ChunkIntake>(),
        .stream_intake = std::make_shared<rt::StreamIntakeProducer>(std::move(*rig_.intake)),
        .space = rig_options(handoff).space,
        .id_seed = 11,
    });
  }

  std::int64_t now() const { return rig_.now(); }

  void forward(const controlplane::ServerMsg& msg) {
    const std::size_t acks_before = rig_.plane->acks().size();
    pump_->forward_server_msg(msg, now(), acks_);
    std::vector<std::string> groups;
    std::set<const rt::AckGroup*> seen;
    std::vector<rt::Injected> injected;
    while (auto in = rig_.next_input()) injected.push_back(std::move(*in));
    for (const rt::Injected& in : injected) {
      if (in.ack && seen.insert(in.ack.get()).second) groups.push_back(in.ack->directive_id());
    }
    if (!acks_ && !groups.empty()) fail("an ack group without negotiated acks");
    for (rt::Injected& in : injected) step(std::move(in));
    const std::vector<v0::DirectiveAck> acks = rig_.plane->acks();
    if (acks.size() - acks_before != groups.size()) fail("directive acks do not match the groups attached");
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (acks[acks_before + i].directive_id() != groups[i]) fail("an ack names another directive");
    }
    // The intake ring is the gate's; a tick would take these.
    while (rig_.gate->pop_due(INT64_MAX)) {
    }
  }

  void local(fsm::SessionInput input) { step(rt::Injected{std::move(input), nullptr}); }

  void pass_time(std::int64_t ns) {
    rig_.advance(ns);
    if (!rig_.reducer->begin_turn()) fail("reducer shut down");
    drain_fed_back();
  }

  const fsm::SessionFsm& fsm() const { return rig_.reducer->fsm_for_testing(); }
  rt::Status status() const { return rig_.mirror->read(); }

 private:
  void step(rt::Injected in) {
    rig_.reducer->step_and_apply(std::move(in));
    drain_fed_back();
  }
  void drain_fed_back() {
    while (auto fed_back = rig_.next_input()) {
      if (fed_back->ack) fail("a fed-back input carries an ack group");
      rig_.reducer->step_and_apply(std::move(*fed_back));
    }
  }

  const bool acks_;
  rt::testing::Rig rig_;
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
