// The plane pump: every server message and connection event as the inputs it
// injects, acknowledgements through the reducer, intervention chunks into
// the gate, and the pump on its thread behind a real client over the fake
// transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/controlplane/client.h"
#include "ostrel/controlplane/flags.h"
#include "ostrel/runtime/plane_pump.h"
#include "ostrel/testing/fake_transport.h"
#include "ostrel/testing/log_capture.h"
#include "plane_messages.h"
#include "session_fixtures.h"

namespace ostrel::runtime::testing {
namespace {

using controlplane::ServerMsg;
using fsm::PhaseKind;
using fsm::SubPhase;
using Strings = std::vector<std::string>;
namespace flags = controlplane::flags;

// Every input the pump injects must carry this time, as injected() checks. The pump's manual clock
// starts here and every forward_server_msg or handle call passes it, so either source gives the
// same stamp.
constexpr std::int64_t kNow = 5'000'000'000;

// ---------------------------------------------------------------- messages

v0::GateServerMessage episode_directive(int kind, int outcome, std::optional<std::string> id = std::nullopt) {
  // An episode directive whose episode id differs from the "ep-here" the tests show in the mirror.
  // The cases still expect a Terminate from it, so this directive is not matched against the
  // current episode.
  v0::GateServerMessage msg;
  v0::EpisodeDirective* d = msg.mutable_episode();
  d->set_kind(static_cast<v0::EpisodeDirectiveKind>(kind));
  d->set_episode_id("ep-somewhere-else");
  d->set_outcome(static_cast<v0::TerminalOutcome>(outcome));
  d->set_reason("plane says");
  // Without an id the directive carries none, and the cases then expect its inputs to carry no
  // acknowledgement group.
  if (id) d->set_directive_id(*id);
  return msg;
}

// verified: none leaves the verification out.
v0::ResetResult reset_result(bool ok, std::optional<bool> verified) {
  v0::ResetResult result;
  result.set_ok(ok);
  // The verification message exists only when `verified` is given. Its absence prints as "absent"
  // in describe, just as an explicit false prints as "failed".
  if (verified) result.mutable_verification()->set_verified(*verified);
  return result;
}

v0::GateServerMessage reset_window(int kind, std::optional<v0::Claim> claim, std::optional<v0::ResetResult> result,
                                   std::optional<std::string> id = std::nullopt) {
  // The reset-window arm, with the claim and the result each left out when not given. The cases
  // use this to check that engage needs a claim and complete needs a result.
  v0::GateServerMessage msg;
  v0::ResetWindowDirective* d = msg.mutable_reset_window();
  d->set_kind(static_cast<v0::ResetWindowDirectiveKind>(kind));
  if (claim) *d->mutable_claim() = *claim;
  if (result) *d->mutable_result() = *result;
  if (id) d->set_directive_id(*id);
  return msg;
}

// The episode id decides whether a DENIED update counts: "ep-here" (the shown episode) injects
// AgentDenied, "ep-other" injects nothing.
v0::GateServerMessage agent_update(const char* episode, int kind, std::optional<std::string> id = std::nullopt) {
  v0::GateServerMessage msg;
  v0::AgentTaskUpdate* u = msg.mutable_agent_update();
  u->set_episode_id(episode);
  u->set_kind(static_cast<v0::AgentTaskUpdateKind>(kind));
  // These three strings come back verbatim, in the AgentDenied detail and in the mirror's
  // agent_task.
  u->set_detail("fleet busy");
  u->set_recording_ref("rec-9");
  if (id) u->set_directive_id(*id);
  return msg;
}

// The strategy and detail are fixed so the mirror test can compare the whole ResetProgressStatus,
// as {"sweep", "step", phase}.
v0::ResetProgress progress(int phase, std::optional<v0::ResetResult> result) {
  v0::ResetProgress p;
  p.set_phase(static_cast<v0::ResetPhase>(phase));
  p.set_strategy("sweep");
  p.set_detail("step");
  if (result) *p.mutable_result() = *result;
  return p;
}

// One heartbeat ack carrying one grant change per pair, in the order given; the pairs are raw
// numbers so that unknown verbs and statuses can be sent.
v0::HeartbeatAck grant_changes(std::vector<std::pair<int, int>> verb_to) {
  v0::HeartbeatAck ack;
  for (const auto& [verb, to] : verb_to) {
    v0::GrantStatusChange* c = ack.add_grant_changes();
    c->set_verb(static_cast<v0::Verb>(verb));
    c->set_to(static_cast<v0::GrantStatus>(to));
    // The reason records the wire verb number. In the expected text "1:1:r2", the r2 therefore
    // ties a change back to the pair it came from, even though the printed verb is the runtime's
    // own number.
    c->set_reason("r" + std::to_string(verb));
  }
  return ack;
}

// ------------------------------------------------------------- inspection

const char* verification_name(fsm::Verification v) {
  // Any value other than Passed or Failed falls to the default and prints as "absent".
  switch (v) {
    case fsm::Verification::Passed:
      return "passed";
    case fsm::Verification::Failed:
      return "failed";
    default:
      return "absent";
  }
}

// "ep-" and 32 lower-case hexadecimal digits.
bool is_episode_id(std::string_view id) {
  // 35 is the three-character prefix plus 32 digits. The loop then rejects any non-hex character
  // and, through isupper, the digits A to F in upper case.
  if (id.size() != 35 || !id.starts_with("ep-")) return false;
  for (char c : id.substr(3)) {
    // The casts to unsigned char keep the ctype calls defined for chars with the high bit set.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One line per input, with the fields the pump fills in.
std::string describe(const fsm::SessionInput& input) {
  // Each alternative of the input variant prints its own fields; the if-constexpr chain picks the
  // branch at compile time from the decayed alternative type.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        namespace in = fsm::input;
        if constexpr (std::is_same_v<T, in::ClaimGranted>) {
          // The actor kind prints as its number, so a claim of unknown kind in the cases reads
          // "actor=0//": kind 0 with an empty id and display name.
          const types::ActorRef& a = *v.claim.actor;
          return "ClaimGranted " + v.claim.claim_id.str() + " source=" + v.claim.source_name.str() +
                 " actor=" + std::to_string(static_cast<int>(a.kind)) + "/" + a.id + "/" + a.display_name +
                 (v.claim.self_initiated ? " self" : "");
        } else if constexpr (std::is_same_v<T, in::Engage>) {
          return "Engage " + v.claim_id.str();
        } else if constexpr (std::is_same_v<T, in::Release>) {
          return "Release " + v.claim_id.str();
        } else if constexpr (std::is_same_v<T, in::Retake>) {
          // A successor id in the generated format prints as "ep-uuid", so the expected strings
          // need not know the random id; anything else prints raw and fails the comparison.
          return "Retake " + v.claim_id.str() + " successor=" +
                 (is_episode_id(v.successor_episode_id.view()) ? "ep-uuid" : v.successor_episode_id.str()) +
                 " kind=" + std::to_string(static_cast<int>(v.actor_kind));
        } else if constexpr (std::is_same_v<T, in::Terminate>) {
          // The outcome prints as a number: the cases expect 0 for SUCCESS and 2 for UNSPECIFIED
          // or an out-of-range value.
          return "Terminate outcome=" + std::to_string(static_cast<int>(v.outcome)) + " reason=" + v.reason;
        } else if constexpr (std::is_same_v<T, in::ResetWindowEngage>) {
          return "ResetWindowEngage " + v.claim_id.str();
        } else if constexpr (std::is_same_v<T, in::ResetWindowComplete>) {
          // std::to_string of a bool goes through int, so ok prints as "1" or "0".
          return "ResetWindowComplete " + v.claim_id.str() + " ok=" + std::to_string(v.ok) + " " +
                 verification_name(v.verification);
        } else if constexpr (std::is_same_v<T, in::ResetResult>) {
          return "ResetResult ok=" + std::to_string(v.ok) + " " + verification_name(v.verification);
        } else if constexpr (std::is_same_v<T, in::AgentDenied>) {
          return "AgentDenied " + v.detail;
        } else if constexpr (std::is_same_v<T, in::GrantChanges>) {
          // Each directive prints as verb:status:reason, all three numbers or text from the
          // converted change, in the order the pump kept them.
          std::string out = "GrantChanges";
          for (const auto& d : v.directives) {
            out += " " + std::to_string(static_cast<int>(d.verb)) + ":" + std::to_string(static_cast<int>(d.status)) +
                   ":" + d.reason;
          }
          return out;
        } else if constexpr (std::is_same_v<T, in::InterventionRejected>) {
          // The cause adds a suffix for the three kinds shown. Any other cause leaves only the
          // source, e.g. "InterventionRejected agent-chunk".
          std::string out = "InterventionRejected " + v.source;
          if (const auto* m = std::get_if<in::DimensionMismatch>(&v.cause)) {
            // The width case prints carried over declared, e.g. "width 3/2" for three values
            // against a two-joint space.
            out += " width " + std::to_string(m->carried) + "/" + std::to_string(m->declared);
          } else if (const auto* r = std::get_if<in::ChunkRefused>(&v.cause)) {
            out += " refused " + r->text;
          } else if (const auto* s = std::get_if<in::SkippedNoops>(&v.cause)) {
            out += " skipped " + std::to_string(s->skipped) + "/" + std::to_string(s->total);
          }
          return out;
        } else if constexpr (std::is_same_v<T, in::PlaneReconnected>) {
          return "PlaneReconnected";
        } else if constexpr (std::is_same_v<T, in::PlaneDisconnected>) {
          return "PlaneDisconnected";
        } else {
          // Any alternative not listed above prints this text, so an unexpected input shows up as
          // a mismatched line instead of being dropped.
          return "unexpected input";
        }
      },
      input);
}

// A pump over a gate's intake, with its input channel's far end in the test.
struct PumpUnderTest {
  // The pump is built with no client, so the tests drive it only through direct forward_server_msg
  // and handle calls on this thread.
  PumpUnderTest() {
    auto created = gate::GateShared::create(gate::PassthroughPlan{}, 0, false);
    gate = created.shared;
    // The gate's intake moves into the producer the pump writes steps to. The gate keeps the
    // consuming side, which pop_due reads in the non-finite test.
    stream_intake = std::make_shared<StreamIntakeProducer>(std::move(created.intake));
    // The sender goes to the pump and the receiver stays here, so injected() can drain exactly
    // what the pump sent.
    auto [tx, rx] = ingest::make_channel<Injected>();
    inputs.emplace(std::move(rx));
    pump.emplace(PlanePumpParts{.clock = std::make_shared<types::ManualClock>(kNow),
                                .mirror = mirror,
                                .client = nullptr,
                                .inputs = std::move(tx),
                                .chunk_intake = chunk_intake,
                                .stream_intake = stream_intake,
                                .space = two_joint_space(),
                                .id_seed = 11});
  }

  // Shows a claim (or none) of `generation`, and the episode `episode`.
  void show(bool claim_held, std::uint64_t generation = 1, const char* episode = "ep-here") {
    // The pump reads the claim, its generation and the episode from the mirror. The cases bear
    // this out: chunks are dropped with no claim held, a new generation re-reports a rejection,
    // and agent updates match against "ep-here".
    ReducerStatus s;
    s.claim_held = claim_held;
    s.claim_generation = generation;
    s.episode_id = types::EpisodeId(episode);
    s.phase = static_cast<std::uint8_t>(PhaseKind::Running);
    mirror->update(s);
  }

  // What was injected since the last call: one line per input, and the
  // groups they carry.
  Strings injected(std::vector<std::shared_ptr<AckGroup>>* groups = nullptr) {
    Strings out;
    // try_recv does not block, so this drains only what is already queued and returns an empty
    // list when nothing was injected.
    while (auto in = inputs->try_recv()) {
      out.push_back(describe(in->input));
      EXPECT_EQ(fsm::t_ns_of(in->input), kNow) << out.back();
      // A null group is pushed too, which lets the case table check that inputs without a
      // directive id carry none.
      if (groups) groups->push_back(in->ack);
    }
    return out;
  }

  // The same mirror object is shared by the test, which writes claim state and reads status, and
  // by the pump, which reads claim state and writes its own fields.
  std::shared_ptr<Mirror> mirror = std::make_shared<Mirror>();
  std::shared_ptr<gate::GateShared> gate;
  std::shared_ptr<ChunkIntake> chunk_intake = std::make_shared<ChunkIntake>();
  std::shared_ptr<StreamIntakeProducer> stream_intake;
  std::optional<ingest::Receiver<Injected>> inputs;
  std::optional<PlanePump> pump;
};

// Every server message kind, well formed and not, with the inputs it becomes
// and the acknowledgement group they share.
TEST(PlanePumpTest, EachServerMessageBecomesItsInputs) {
  using GSM = v0::GateServerMessage;
  struct Case {
    const char* name;
    ServerMsg msg;
    Strings inputs;
    // All inputs of one directive must point to one and the same group object, whose directive id
    // is this.
    const char* group_id = nullptr;  // all inputs share one group of this id; null: none
    // The flag passed as the acks argument of forward_server_msg. When it is false, no group is
    // made even for a directive with an id.
    bool acks = true;
  };
  // A message with only the verb arm set, and below one with only a grant change set. Both must
  // inject nothing from the gate stream.
  v0::GateServerMessage verb;
  verb.mutable_verb();
  v0::GateServerMessage grant_change;
  grant_change.mutable_grant_change()->set_verb(v0::VERB_SEND);
  // Actor kind 0 here is the teleoperator default of claim_pb, printed as a number by describe.
  const std::string granted = "ClaimGranted c-1 source=teleop actor=0/op-7/Op Seven";
  const Case cases[] = {
      {"grant with an id", claim_directive(1, claim_pb("c-1"), "d-1"), {granted, "Engage c-1"}, "d-1"},
      {"grant with an id, acks not accepted", claim_directive(1, claim_pb("c-1"), "d-1"), {granted, "Engage c-1"},
       nullptr, false},
      {"grant without an id", claim_directive(1, claim_pb("c-1")), {granted, "Engage c-1"}},
      {"grant by an actor of an unknown kind",
       claim_directive(1, claim_pb("c-1", 99)),
       {"ClaimGranted c-1 source=teleop actor=0//", "Engage c-1"}},
      {"grant by an agent", claim_directive(1, claim_pb("c-1", v0::ACTOR_KIND_AGENT)),
       {"ClaimGranted c-1 source=teleop actor=2/op-7/Op Seven", "Engage c-1"}},
      {"grant without a claim", claim_directive(1, std::nullopt, "d-1"), {}},
      {"claim directive of no kind", claim_directive(0, claim_pb("c-1"), "d-1"), {}},
      {"claim directive of an unknown kind", claim_directive(17, claim_pb("c-1"), "d-1"), {}},
      {"release", claim_directive(2, claim_pb("c-1"), "d-2"), {"Release c-1"}, "d-2"},
      {"retake by an agent", claim_directive(3, claim_pb("c-1", v0::ACTOR_KIND_AGENT), "d-3"),
       {"Retake c-1 successor=ep-uuid kind=2"}, "d-3"},
      {"terminate", episode_directive(1, v0::TERMINAL_OUTCOME_SUCCESS, "d-4"),
       {"Terminate outcome=0 reason=plane says"}, "d-4"},
      {"mark done with no outcome", episode_directive(2, v0::TERMINAL_OUTCOME_UNSPECIFIED),
       {"Terminate outcome=2 reason=plane says"}},
      {"terminate with an outcome out of range", episode_directive(1, 42), {"Terminate outcome=2 reason=plane says"}},
      {"episode directive of no kind", episode_directive(0, v0::TERMINAL_OUTCOME_SUCCESS, "d-5"), {}},
      {"reset window engage", reset_window(1, claim_pb("r-1"), std::nullopt, "d-6"),
       {"ClaimGranted r-1 source=teleop actor=0/op-7/Op Seven", "ResetWindowEngage r-1"}, "d-6"},
      {"reset window without a claim", reset_window(1, std::nullopt, std::nullopt, "d-6"), {}},
      {"reset window complete, verified", reset_window(2, claim_pb("r-1"), reset_result(true, true)),
       {"ResetWindowComplete r-1 ok=1 passed"}},
      {"reset window complete, verification failed", reset_window(2, claim_pb("r-1"), reset_result(true, false)),
       {"ResetWindowComplete r-1 ok=1 failed"}},
      {"reset window complete, not verified", reset_window(2, claim_pb("r-1"), reset_result(false, std::nullopt), "d-7"),
       {"ResetWindowComplete r-1 ok=0 absent"}, "d-7"},
      {"reset window complete without a result", reset_window(2, claim_pb("r-1"), std::nullopt, "d-7"), {}},
      {"reset window cancel", reset_window(3, claim_pb("r-1"), reset_result(true, true)),
       {"ResetWindowComplete r-1 ok=0 absent"}},
      {"reset window of an unknown kind", reset_window(8, claim_pb("r-1"), reset_result(true, true)), {}},
      {"agent denied for the current episode", agent_update("ep-here", v0::AGENT_TASK_UPDATE_KIND_DENIED, "d-8"),
       {"AgentDenied fleet busy"}, "d-8"},
      {"agent denied for another episode", agent_update("ep-other", v0::AGENT_TASK_UPDATE_KIND_DENIED, "d-8"), {}},
      {"agent queued", agent_update("ep-here", v0::AGENT_TASK_UPDATE_KIND_QUEUED, "d-8"), {}},
      {"a chunk without a claim held", chunk_msg(joint_chunk(1, 2)), {}},
      {"a verb request", verb, {}},
      {"a grant change on the gate stream", grant_change, {}},
      {"a gate message with no arm", GSM(), {}},
      {"reset done with a result", progress(v0::RESET_PHASE_DONE, reset_result(true, true)),
       {"ResetResult ok=1 passed"}},
      {"reset done without a result", progress(v0::RESET_PHASE_DONE, std::nullopt), {}},
      {"reset still executing", progress(v0::RESET_PHASE_EXECUTING, reset_result(true, true)), {}},
      {"heartbeat grant changes",
       grant_changes({{v0::VERB_HOLD, v0::GRANT_STATUS_DEMOTED},
                      {v0::VERB_UNSPECIFIED, v0::GRANT_STATUS_REVOKED},
                      {v0::VERB_ESTOP, v0::GRANT_STATUS_ACTIVE},
                      {77, v0::GRANT_STATUS_REVOKED},
                      {v0::VERB_SEND, v0::GRANT_STATUS_REVOKED}}),
       {"GrantChanges 1:1:r2 4:0:r5 0:2:r1"}},
      {"heartbeat grant changes of no known verb", grant_changes({{0, 3}, {6, 3}}), {}},
      // An undefined status must not read as ACTIVE: that would revive a
      // revoked verb.
      {"heartbeat grant changes to no known status",
       grant_changes({{v0::VERB_ESTOP, v0::GRANT_STATUS_UNSPECIFIED}, {v0::VERB_SEND, 9}}), {}},
      {"register response", v0::RegisterResponse(), {}},
      {"negotiate response", v0::NegotiateResponse(), {}},
      {"claim episode response", v0::ClaimEpisodeResponse(), {}},
      {"handoff lease response", v0::HandoffLeaseResponse(), {}},
  };
  // A fresh pump per case keeps per-claim and per-connection state, such as reported rejections or
  // accepted flags, from leaking between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpUnderTest t;
    // No claim is held and the episode is "ep-here", so the chunk case is ignored and only the
    // "ep-here" agent update counts.
    t.show(false);
    t.pump->forward_server_msg(c.msg, kNow, c.acks);
    std::vector<std::shared_ptr<AckGroup>> groups;
    EXPECT_EQ(t.injected(&groups), c.inputs);
    // A case with no group id needs every input's group to be null. Otherwise every group must be
    // non-null, identical to the first and carry that id.
    for (const auto& g : groups) {
      if (c.group_id == nullptr) {
        EXPECT_EQ(g, nullptr);
        continue;
      }
      ASSERT_NE(g, nullptr);
      // A grant yields ClaimGranted and Engage in one group, so one acknowledgement can follow
      // both inputs.
      EXPECT_EQ(g, groups.front());  // one group for the whole directive
      EXPECT_EQ(g->directive_id(), c.group_id);
    }
  }
}

// Two retakes of the same claim must each get a successor id in the episode format, and the two
// ids must differ.
TEST(PlanePumpTest, RetakeSuccessorsGetFreshEpisodeIds) {
  PumpUnderTest t;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    t.pump->forward_server_msg(claim_directive(3, claim_pb("c-1")), kNow, true);
    auto in = t.inputs->try_recv();
    ASSERT_TRUE(in.has_value());
    // std::get throws if the injected input is not a Retake, which fails the test.
    ids.push_back(std::get<fsm::input::Retake>(in->input).successor_episode_id.str());
    EXPECT_TRUE(is_episode_id(ids.back())) << ids.back();
  }
  EXPECT_NE(ids[0], ids[1]);
}

// The fields the pump owns in the mirror; out-of-range enums read as 0.
TEST(PlanePumpTest, ResetProgressAndAgentTaskReachTheMirror) {
  PumpUnderTest t;
  // Reset progress and agent updates write the mirror but inject no input; a held claim is not
  // needed for either.
  t.pump->forward_server_msg(progress(v0::RESET_PHASE_VERIFYING, std::nullopt), kNow, true);
  t.pump->forward_server_msg(agent_update("ep-x", v0::AGENT_TASK_UPDATE_KIND_COMPLETED), kNow, true);
  Status s = t.mirror->read();
  EXPECT_EQ(s.reset_progress, (ResetProgressStatus{"sweep", "step", v0::RESET_PHASE_VERIFYING}));
  EXPECT_EQ(s.agent_task, (AgentTaskStatus{"ep-x", "fleet busy", "rec-9", v0::AGENT_TASK_UPDATE_KIND_COMPLETED}));

  // Phase 99 and kind -3 are outside their enums; both must read back as 0, not as the raw number.
  t.pump->forward_server_msg(progress(99, std::nullopt), kNow, true);
  t.pump->forward_server_msg(agent_update("ep-x", -3), kNow, true);
  s = t.mirror->read();
  EXPECT_EQ(s.reset_progress->phase, 0);
  EXPECT_EQ(s.agent_task->kind, 0);
  EXPECT_TRUE(t.injected().empty());
}

// Connection events, in a sequence that visits every transition: the
// connection inputs go out once per change, the feature flags belong to the
// connection that accepted them.
TEST(PlanePumpTest, ConnectionEventsSetTheFlagsAndReportChangesOnce) {
  namespace cp = controlplane;
  // Builds a Registered event whose response accepts exactly the given feature flags.
  const auto registered = [](std::vector<std::string_view> accepted) {
    v0::RegisterResponse r;
    for (auto f : accepted) r.add_accepted_feature_flags(std::string(f));
    return cp::PlaneEvent(cp::Registered{r});
  };
  // The state expected after each event: injected inputs, the stills and parts flags in the
  // mirror, whether acks are on, and whether the pump counts itself connected.
  struct Step {
    const char* name;
    cp::PlaneEvent event;
    Strings inputs;
    bool stills, parts, acks, connected;
  };
  const Step steps[] = {
      {"connected", cp::Connected{}, {"PlaneReconnected"}, false, false, false, true},
      {"registered", registered({flags::kCore, flags::kObsStills, flags::kPlaneAcks}), {}, true, false, true, true},
      {"a new connection forgets the flags", cp::Connected{}, {}, false, false, true, true},
      {"registered again", registered({flags::kParts}), {}, false, true, false, true},
      {"evictions", cp::Dropped{7}, {}, false, true, false, true},
      {"disconnected", cp::Disconnected{}, {"PlaneDisconnected"}, false, false, false, false},
      {"disconnected again", cp::Disconnected{}, {}, false, false, false, false},
      {"registered while disconnected", registered({flags::kPlaneAcks, flags::kParts, flags::kObsStills}),
       {"PlaneReconnected"}, true, true, true, true},
  };
  // One pump runs through all steps, since each expectation depends on the events before it.
  PumpUnderTest t;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    t.pump->handle(s.event, kNow);
    EXPECT_EQ(t.injected(), s.inputs);
    const Status status = t.mirror->read();
    EXPECT_EQ(status.stills_enabled, s.stills);
    EXPECT_EQ(status.parts_enabled, s.parts);
    // Acks follow the plane-acks flag of the current registration: a new Connected clears it, and
    // a registration without it leaves it off.
    EXPECT_EQ(t.pump->acks_enabled(), s.acks);
    EXPECT_EQ(t.pump->connected(), s.connected);
  }
}

// A session that cannot reach its plane says so once, with the reason, until
// a connection registers; then it says that it is back, once.
TEST(PlanePumpTest, AnUnreachablePlaneIsWarnedOnceUntilItRegistersAgain) {
  namespace cp = controlplane;
  // The reason appears twice, once inside the message and once as the quoted reason field that the
  // log line carries.
  const auto warning = [](const std::string& reason) {
    return "WARNING ostrel: control plane unreachable, the session runs offline and keeps retrying: " + reason +
           " reason=\"" + reason + "\"";
  };
  const std::string back = "INFO ostrel: control plane reachable again; the session is online";
  struct Step {
    const char* name;
    cp::PlaneEvent event;
    Strings logged;
  };
  const Step steps[] = {
      {"an attempt fails", cp::ConnectFailed{cp::PlaneError::connect("refused")}, {warning("connect: refused")}},
      {"and again", cp::ConnectFailed{cp::PlaneError::setup_timed_out(5'000'000'000)}, {}},
      {"connected", cp::Connected{}, {}},
      {"registered", cp::Registered{}, {back}},
      {"an established connection ends", cp::Disconnected{}, {}},
      {"connected again", cp::Connected{}, {}},
      {"ended before the register answer", cp::Disconnected{},
       {warning("the connection ended before the control plane answered the register request")}},
      {"an attempt fails meanwhile", cp::ConnectFailed{cp::PlaneError::connect("refused")}, {}},
      {"connected once more", cp::Connected{}, {}},
      {"registered once more", cp::Registered{}, {back}},
      {"registered on the same connection", cp::Registered{}, {}},
  };
  LogCapture log;
  PumpUnderTest t;
  // The number of log lines already checked, so each step compares only the lines its own event
  // added.
  std::size_t seen = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    t.pump->handle(s.event, kNow);
    const Strings lines = log.lines();
    // The slice starts past earlier lines; an empty expectation therefore asserts that the event
    // logged nothing.
    EXPECT_EQ(Strings(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()), s.logged);
    seen = lines.size();
  }
}

// Chunks under a claim: a rejection cause is reported once per claim
// generation; per-action parts count only once the plane accepted
// "ostrel.v0.parts"; steps past the intake's capacity are dropped.
TEST(PlanePumpTest, ChunkRejectionsOncePerClaimGeneration) {
  PumpUnderTest t;
  t.show(true, 1);
  // The expected rejection "width 3/2" shows that this chunk's actions carry three values against
  // the two the space declares.
  const auto wide = chunk_msg(joint_chunk(1, 2, 1, 0, 3));
  t.pump->forward_server_msg(wide, kNow, true);
  // The same rejection a second time under generation 1 must not be reported again.
  t.pump->forward_server_msg(wide, kNow, true);
  EXPECT_EQ(t.injected(), Strings{"InterventionRejected agent-chunk width 3/2"});
  // A new claim generation resets the once-only reporting, so the identical chunk is reported
  // again.
  t.show(true, 2);
  t.pump->forward_server_msg(wide, kNow, true);
  EXPECT_EQ(t.injected(), Strings{"InterventionRejected agent-chunk width 3/2"});

  // A part name the robot does not declare.
  v0::ActionChunk parted = joint_chunk(2, 2);
  parted.mutable_actions(1)->set_part("left");
  // Both of this chunk's steps get numbered, shown by last_seq 2 below and 5002 after the
  // 5000-step chunk. Before parts are accepted the chunk is therefore taken with its part ignored,
  // and the rejected wide chunks took no numbers.
  t.pump->forward_server_msg(chunk_msg(parted), kNow, true);  // parts not accepted: ignored
  EXPECT_TRUE(t.injected().empty());
  EXPECT_EQ(t.chunk_intake->last_seq(), 2u);
  // Turns the parts feature on in the mirror, which the pump consults for each chunk; the same
  // chunk is now refused for its unknown part.
  t.mirror->set_features(false, true);
  t.pump->forward_server_msg(chunk_msg(parted), kNow, true);
  // Sent twice under one generation, the refusal is reported once.
  t.pump->forward_server_msg(chunk_msg(parted), kNow, true);
  EXPECT_EQ(t.injected(), Strings{"InterventionRejected agent-chunk refused " +
                                  types::TypesError::unknown_part("left").message()});
  // Refused chunks take no sequence numbers, so last_seq stays at the two steps accepted earlier.
  EXPECT_EQ(t.chunk_intake->last_seq(), 2u);

  // Far more steps than the intake holds: the surplus is dropped and
  // counted, the pump goes on.
  t.pump->forward_server_msg(chunk_msg(joint_chunk(3, 5000)), kNow, true);
  // Every step is numbered, even those the intake then drops: 2 earlier steps plus 5000 gives
  // 5002.
  EXPECT_EQ(t.chunk_intake->last_seq(), 5002u);
  // The expected drop count is every step numbered so far minus the intake's slot count.
  EXPECT_EQ(t.stream_intake->full_dropped(), 5002u - gate::kIntakeSlots);
  EXPECT_TRUE(t.injected().empty());
}

// A chunk holding a NaN or an infinity, in a step's values or its gripper,
// is dropped whole as if it had never arrived: it does not displace the
// chunk already queued and injects nothing; it is counted, and warned about
// once per claim generation.
TEST(PlanePumpTest, NonFiniteChunksAreDroppedWholeWithOneWarningPerClaim) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Builds a chunk, the same one each time, with one value made non-finite, either the second
  // joint value or the gripper position of the chosen action.
  const auto spoiled = [](int action, double value, bool in_gripper) {
    v0::ActionChunk chunk = joint_chunk(2, 3, 10);
    v0::Action* a = chunk.mutable_actions(action);
    if (in_gripper) {
      a->mutable_gripper()->set_position(value);
    } else {
      a->mutable_joint_position()->set_values(1, value);
    }
    return chunk;
  };
  LogCapture log;
  PumpUnderTest t;
  t.show(true, 1);
  // A good one-step chunk goes first. Its values {5, -5} must still be the only queued step after
  // the spoiled chunks.
  t.pump->forward_server_msg(chunk_msg(joint_chunk(1, 1, 5)), kNow, true);
  for (const v0::ActionChunk& chunk :
       {spoiled(0, kNan, false), spoiled(2, kInf, false), spoiled(1, -kInf, true), spoiled(1, kNan, true)}) {
    t.pump->forward_server_msg(chunk_msg(chunk), kNow, true);
  }
  EXPECT_EQ(t.stream_intake->nonfinite_dropped(), 4u);
  // Only the good chunk's single step took a number; dropped chunks take none.
  EXPECT_EQ(t.chunk_intake->last_seq(), 1u) << "no step of theirs was numbered";
  EXPECT_TRUE(t.injected().empty());
  // The good step is still due and is the only one: no spoiled chunk replaced or extended it.
  const std::optional<gate::OwnedAction> kept = t.gate->pop_due(kNow);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(std::vector<double>(kept->values.begin(), kept->values.end()), (std::vector<double>{5, -5}));
  EXPECT_FALSE(t.gate->pop_due(kNow).has_value());

  // Generation 2 re-arms the warning, so this one spoiled chunk logs a second line.
  t.show(true, 2);
  t.pump->forward_server_msg(chunk_msg(spoiled(0, kNan, false)), kNow, true);
  const std::string warning =
      "WARNING ostrel: dropped an intervention holding a non-finite value (NaN or infinity); more under this claim "
      "are dropped without a warning source=\"agent-chunk\"";
  // Four spoiled chunks under generation 1 and one under generation 2 log exactly two identical
  // warnings.
  EXPECT_EQ(log.lines(), std::vector<std::string>(2, warning)) << "one per claim generation";
}

// ------------------------------------------- through the reducer (synchronous)

// A pump feeding a synchronous reducer, the episode RUNNING.
struct PumpedRig {
  // Opening, a successful reset and the first tick bring the reducer to RUNNING. With `running`
  // false the first tick is skipped, and the grant case shows the engage then refused.
  explicit PumpedRig(bool running = true) {
    rig.inject(in::open("ep-1", rig.now()));
    rig.inject(in::reset_ok(rig.now()));
    if (running) rig.inject(in::first_tick(rig.now()));
    // The rig's intake moves into the producer the pump writes to; the rig no longer holds it
    // after this.
    intake = std::make_shared<StreamIntakeProducer>(std::move(*rig.intake));
    // The pump shares the rig's clock, mirror and input sender, so its inputs reach the
    // synchronous reducer.
    pump.emplace(PlanePumpParts{.clock = rig.clock,
                                .mirror = rig.mirror,
                                .client = nullptr,
                                .inputs = *rig.inputs,
                                .chunk_intake = std::make_shared<ChunkIntake>(),
                                .stream_intake = intake,
                                .space = two_joint_space(),
                                .id_seed = 3});
  }

  // Forwards `msg` and lets the reducer handle what it injected.
  void forward(const ServerMsg& msg, bool acks = true) {
    // Uses the rig's clock as the message time; settle then has the reducer handle everything the
    // pump just injected.
    pump->forward_server_msg(msg, rig.now(), acks);
    rig.settle();
  }

  Rig rig;
  std::shared_ptr<StreamIntakeProducer> intake;
  std::optional<PlanePump> pump;
};

// Prints an ack as "<id> accepted" or "<id> rejected: <reason>".
std::string ack_text(const v0::DirectiveAck& a) {
  return a.directive_id() + (a.accepted() ? " accepted" : " rejected: " + a.reason());
}

Strings ack_texts(const RecordingPlaneSink& plane) {
  Strings out;
  for (const auto& a : plane.acks()) out.push_back(ack_text(a));
  return out;
}

TEST(PlanePumpTest, OneAckPerDirectiveAfterAllItsInputs) {
  struct Case {
    const char* name;
    bool running;
    v0::GateServerMessage msg;
    bool acks;
    Strings expected;
  };
  // A directive without an id, or with acks not accepted, must produce no ack at all; a refused
  // input turns the single ack into a rejection with its reason.
  const Case cases[] = {
      {"grant while running", true, claim_directive(1, claim_pb("c-1"), "g-1"), true, {"g-1 accepted"}},
      {"grant before the first tick: the engage is refused", false, claim_directive(1, claim_pb("c-1"), "g-2"), true,
       {"g-2 rejected: engage outside RUNNING (E7)"}},
      {"grant without acks accepted", true, claim_directive(1, claim_pb("c-1"), "g-3"), false, {}},
      {"grant without an id", true, claim_directive(1, claim_pb("c-1")), true, {}},
      {"release outside an intervention", true, claim_directive(2, claim_pb("c-9"), "r-1"), true,
       {"r-1 rejected: release outside SETTLE (E8)"}},
      {"terminate", true, episode_directive(1, v0::TERMINAL_OUTCOME_FAILURE, "t-1"), true, {"t-1 accepted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpedRig t(c.running);
    // Clears what the rig sent while setting up, so only the acks caused by the directive remain.
    t.rig.plane->clear();
    t.forward(c.msg, c.acks);
    EXPECT_EQ(ack_texts(*t.rig.plane), c.expected);
  }
}

// Garbage from the plane changes nothing and is not answered.
TEST(PlanePumpTest, MalformedDirectivesChangeNothingAndGetNoAck) {
  PumpedRig t;
  t.rig.plane->clear();
  // A snapshot taken before the garbage, so the check below can show nothing changed.
  const Status before = t.rig.mirror->read();
  const v0::GateServerMessage garbage[] = {
      claim_directive(1, std::nullopt, "x-1"),
      claim_directive(42, claim_pb("c-1"), "x-2"),
      episode_directive(-1, v0::TERMINAL_OUTCOME_SUCCESS, "x-3"),
      reset_window(2, claim_pb("r-1"), std::nullopt, "x-4"),
      reset_window(1, std::nullopt, std::nullopt, "x-5"),
      reset_window(-5, claim_pb("r-1"), std::nullopt, "x-6"),
      chunk_msg(joint_chunk(1, 3, 1, 0, 7)),  // no claim held
  };
  for (const auto& msg : garbage) t.forward(msg);
  // Nothing at all goes to the plane, neither acks nor events.
  EXPECT_TRUE(t.rig.plane->sent().empty());
  // Compares only the ReducerStatus base of the two snapshots.
  EXPECT_EQ(static_cast<const ReducerStatus&>(t.rig.mirror->read()), static_cast<const ReducerStatus&>(before));
}

// A granted claim's chunk reaches the caller's tick as the substitute
// action, each step when it falls due.
TEST(PlanePumpTest, ChunkStepsReachTheGate) {
  PumpedRig t;
  t.forward(claim_directive(1, claim_pb("c-1"), "g-1"));
  ASSERT_TRUE(t.rig.outcome());  // the hold
  ASSERT_TRUE(t.rig.mirror->read().phase_is(PhaseKind::Intervention));
  // After the grant the gate's shared plan must have switched to an intervention, or no chunk step
  // could be substituted.
  ASSERT_TRUE(std::holds_alternative<gate::InterventionPlan>(*t.rig.gate->plan()));

  t.forward(chunk_msg(joint_chunk(1, 3, 1, 10'000'000)));
  // The record receiver is not read; the gate only needs the ring's sending side.
  auto [records, records_rx] = gate::make_record_ring();
  gate::Gate gate(t.rig.gate, t.rig.clock, std::move(records));
  // A policy action of zeros, so each substituted step is told apart by its nonzero values.
  const double policy[] = {0, 0};
  std::vector<std::vector<double>> substituted;
  // Ten ticks, each advancing the clock by 10'000'000 ns before the gate decides, so the chunk's
  // steps fall due one after another.
  for (int tick = 0; tick < 10; ++tick) {
    t.rig.advance(10'000'000);
    const gate::GateDecision d = gate.gate(policy, std::nullopt, std::nullopt);
    if (const auto* s = std::get_if<gate::GateDecision::Substitute>(&d.decision)) {
      substituted.emplace_back(s->action.values.begin(), s->action.values.end());
      // Each substituted step carries the granting claim's actor as provenance.
      EXPECT_EQ(s->provenance.actor->id, "op-7");
    }
  }
  // At least three substitutions must occur, and the first three follow the chunk's order: {1,-1},
  // {2,-2}, {3,-3}.
  ASSERT_GE(substituted.size(), 3u);
  EXPECT_EQ(substituted[0], (std::vector<double>{1, -1}));
  EXPECT_EQ(substituted[1], (std::vector<double>{2, -2}));
  EXPECT_EQ(substituted[2], (std::vector<double>{3, -3}));
}

// ---------------------------------------------------- on its own thread

// The pump thread behind a real client over the fake transport, with the
// reducer on its thread: a grant from the plane becomes an intervention and
// one ack goes back on the same connection; shutdown ends the pump.
TEST(PlanePumpTest, ThreadedBehindAClientOverTheFakeTransport) {
  using controlplane::testing::FakeTransport;
  auto transport = std::make_shared<FakeTransport>();
  // The transport is scripted to accept one connection, which the test then plays as the server
  // end.
  transport->script({FakeTransport::accept()});
  std::shared_ptr<controlplane::ControlPlaneClient> client =
      controlplane::ControlPlaneClient::spawn(transport, controlplane::ClientConfig::create(v0::RegisterRequest{}));
  auto server = transport->next_connection(kWait);
  ASSERT_TRUE(server.has_value());
  // The client sends its register request first; consuming it leaves later reads to the gate
  // messages.
  ASSERT_TRUE(server->recv(kWait).has_value());  // the register request

  // Acks and events from the reducer go out through the client, on the same connection the test
  // reads.
  Rig rig({.sink = std::make_shared<ClientPlaneSink>(client)});
  // Starts the reducer on its own thread; status is then awaited through wait_status rather than
  // settled.
  rig.start();
  auto intake = std::make_shared<StreamIntakeProducer>(std::move(*rig.intake));
  auto pump = spawn_plane_pump(PlanePump(PlanePumpParts{.clock = rig.clock,
                                                        .mirror = rig.mirror,
                                                        .client = client,
                                                        .inputs = *rig.inputs,
                                                        .chunk_intake = std::make_shared<ChunkIntake>(),
                                                        .stream_intake = intake,
                                                        .space = two_joint_space(),
                                                        .id_seed = 5}));
  // spawn_plane_pump yields an empty result when the pump thread could not be started.
  ASSERT_TRUE(pump.has_value());
  rig.inject(in::open("ep-1", rig.now()));
  rig.inject(in::reset_ok(rig.now()));
  rig.inject(in::first_tick(rig.now()));
  // The episode must be RUNNING before the grant arrives; otherwise the engage would be refused.
  ASSERT_TRUE(rig.wait_status([](const Status& s) { return s.phase_is(PhaseKind::Running); }));

  v0::RegisterResponse registered;
  registered.add_accepted_feature_flags(std::string(flags::kPlaneAcks));
  registered.add_accepted_feature_flags(std::string(flags::kObsStills));
  server->to_client->send(registered);
  // Waiting for stills confirms the pump has handled the registration, and with it the accepted
  // acks flag, before the grant is sent.
  ASSERT_TRUE(rig.wait_status([](const Status& s) { return s.stills_enabled; }));
  server->to_client->send(claim_directive(1, claim_pb("c-1"), "g-1"));
  ASSERT_TRUE(rig.wait_status([](const Status& s) {
    return s.phase_is(PhaseKind::Intervention) && s.phase_detail == static_cast<std::uint8_t>(SubPhase::Settle);
  }));
  // The pump runs on exactly one thread, under this name.
  EXPECT_EQ(session_threads()["ostrel-plane-pu"], 1);

  // Events go out on the connection in emission order; the ack after the
  // engage's events.
  Strings received;
  // Reads until 200 ms pass with nothing new, skipping messages that are not gate client messages.
  while (auto msg = server->recv(200ms)) {
    const auto* gate = std::get_if<v0::GateClientMessage>(&*msg);
    if (gate == nullptr) continue;
    received.push_back(gate->has_ack() ? "ack " + ack_text(gate->ack()) : summary(gate->event()));
  }
  ASSERT_FALSE(received.empty());
  // The grant yields exactly one accepted ack, however many events precede it.
  EXPECT_EQ(std::count(received.begin(), received.end(), "ack g-1 accepted"), 1);

  // The pump stops once the mirror reports shutdown, so the flag must be set before join or join
  // would not return.
  rig.mirror->set_shutdown();
  pump->join();
}

}  // namespace
}  // namespace ostrel::runtime::testing
