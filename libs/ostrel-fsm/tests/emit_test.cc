// Every event builder, field by field, against the protocol message it must
// produce.
#include "emit.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ostrel::fsm {
namespace {

const emit::Envelope kEnv{77, "ep-9"};

v0::EpisodeEvent parse(const std::string& text) {
  v0::EpisodeEvent ev;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &ev)) << text;
  return ev;
}

TEST(EmitTest, BuildersFillExactlyTheirFields) {
  const ActiveClaim teleop{"teleop", types::ClaimId("c1"),
                           std::make_shared<const types::ActorRef>(types::ActorRef{"op-7", "Ada", ActorKind::Teleoperator}),
                           false};
  const Lease lease{"L3", "teleop"};
  struct Case {
    const char* name;
    v0::EpisodeEvent got;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"first transition", emit::state_transition(kEnv, PhaseKind::None, PhaseKind::Resetting, "open", TerminalOutcome::None),
       R"(t_ns: 77 episode_id: "ep-9" state { from: EPISODE_STATE_UNSPECIFIED to: EPISODE_STATE_RESETTING reason: "open" })"},
      {"terminal transition", emit::state_transition(kEnv, PhaseKind::Intervention, PhaseKind::Terminal, "retake", TerminalOutcome::AbortedRetake),
       R"(t_ns: 77 episode_id: "ep-9" state { from: EPISODE_STATE_INTERVENTION to: EPISODE_STATE_TERMINAL reason: "retake" outcome: TERMINAL_OUTCOME_ABORTED_RETAKE })"},
      {"claim", emit::claim_event(kEnv, v0::CLAIM_EVENT_KIND_GRANTED, teleop, ""),
       R"(t_ns: 77 episode_id: "ep-9" claim { kind: CLAIM_EVENT_KIND_GRANTED claim { claim_id: "c1" episode_id: "ep-9" actor { id: "op-7" display_name: "Ada" kind: ACTOR_KIND_TELEOPERATOR } source_name: "teleop" } })"},
      {"lease handed off", emit::lease_event(kEnv, v0::LEASE_EVENT_KIND_HANDED_OFF, &lease, v0::LEASE_ENFORCEMENT_ADVISORY, "from L2"),
       R"(t_ns: 77 episode_id: "ep-9" lease { kind: LEASE_EVENT_KIND_HANDED_OFF lease { lease_id: "L3" holder_client_id: "teleop" enforcement: LEASE_ENFORCEMENT_ADVISORY t_acquired_ns: 77 } detail: "from L2" })"},
      {"lease denied carries no lease", emit::lease_event(kEnv, v0::LEASE_EVENT_KIND_DENIED, nullptr, v0::LEASE_ENFORCEMENT_ADVISORY, "no lease held"),
       R"(t_ns: 77 episode_id: "ep-9" lease { kind: LEASE_EVENT_KIND_DENIED detail: "no lease held" })"},
      {"intervention", emit::intervention(kEnv, SubPhase::Settle, "c1"),
       R"(t_ns: 77 episode_id: "ep-9" intervention { phase: INTERVENTION_PHASE_SETTLE claim_id: "c1" })"},
      {"gate", emit::gate_mode_change(kEnv, GateMode::Intervention, GateMode::Bypass, "stalled"),
       R"(t_ns: 77 episode_id: "ep-9" gate { from: GATE_MODE_INTERVENTION to: GATE_MODE_BYPASS reason: "stalled" })"},
      {"fault", emit::fault(kEnv, v0::FAULT_KIND_ESTOP, "estop", "emergency stop"),
       R"(t_ns: 77 episode_id: "ep-9" fault { kind: FAULT_KIND_ESTOP source: "estop" detail: "emergency stop" t_ns: 77 })"},
      {"tripwire", emit::tripwire(kEnv, "control-plane-heartbeat", "stale", Verb::Hold),
       R"(t_ns: 77 episode_id: "ep-9" tripwire { name: "control-plane-heartbeat" detail: "stale" requested_verb: VERB_HOLD })"},
      {"dual write", emit::dual_write(kEnv, 0.25, 5000, "clip-1", Verb::Hold),
       R"(t_ns: 77 episode_id: "ep-9" dual_write { detail: "commanded-vs-proprioception divergence during advisory-lease bypass" divergence_metric: 0.25 window_ns: 5000 trace_ref: "clip-1" action_taken: VERB_HOLD })"},
      {"grant", emit::grant_change(kEnv, Verb::Send, GrantStatus::Active, GrantStatus::Demoted, "partition"),
       R"(t_ns: 77 episode_id: "ep-9" grant { verb: VERB_SEND from: GRANT_STATUS_ACTIVE to: GRANT_STATUS_DEMOTED reason: "partition" effective_t_ns: 77 })"},
      {"verification", emit::reset_verification(kEnv, true, false, true),
       R"(t_ns: 77 episode_id: "ep-9" reset_verification { mode: RESET_VERIFICATION_MODE_OPTIMISTIC_ASYNC invalidated_async: true t_ns: 77 })"},
      {"judgment with a verdict", emit::judgment(kEnv, "judge", false),
       R"(t_ns: 77 episode_id: "ep-9" judgment { judgment { judge_id: "judge" passed: false t_ns: 77 } })"},
      {"score-only judgment", emit::judgment(kEnv, "judge", std::nullopt),
       R"(t_ns: 77 episode_id: "ep-9" judgment { judgment { judge_id: "judge" t_ns: 77 } })"},
      {"mark", emit::mark(kEnv, MarkKind::EndAbort), R"(t_ns: 77 episode_id: "ep-9" mark { kind: MARK_KIND_END_ABORT })"},
      {"post reset", emit::post_reset(kEnv, false, "stuck", TerminalOutcome::Failure),
       R"(t_ns: 77 episode_id: "ep-9" post_reset { result { detail: "stuck" } pinned_outcome: TERMINAL_OUTCOME_FAILURE })"},
      {"window without result", emit::reset_window(kEnv, v0::RESET_WINDOW_EVENT_KIND_OPENED, ResetKind::Post, "tidy", ActorKind::SiteOperator, "", std::nullopt),
       R"(t_ns: 77 episode_id: "ep-9" reset_window { kind: RESET_WINDOW_EVENT_KIND_OPENED reset: RESET_KIND_POST prompt: "tidy" expected_actor: ACTOR_KIND_SITE_OPERATOR })"},
      {"window with result", emit::reset_window(kEnv, v0::RESET_WINDOW_EVENT_KIND_TIMED_OUT, ResetKind::Pre, "tidy", ActorKind::Agent, "r1", emit::WindowResult{false, "reset window timed out"}),
       R"(t_ns: 77 episode_id: "ep-9" reset_window { kind: RESET_WINDOW_EVENT_KIND_TIMED_OUT reset: RESET_KIND_PRE prompt: "tidy" expected_actor: ACTOR_KIND_AGENT claim_id: "r1" result { detail: "reset window timed out" } })"},
      {"agent invite", emit::agent_invite(kEnv, "fold", 9),
       R"(t_ns: 77 episode_id: "ep-9" agent_invite { prompt: "fold" timeout_ns: 9 })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const v0::EpisodeEvent want = parse(c.want);
    std::string diff;
    google::protobuf::util::MessageDifferencer differ;
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(c.got, want)) << diff;
  }
  // A post-reset success writes ok explicitly; the default-valued message above
  // would hide a missing ok = true.
  EXPECT_TRUE(emit::post_reset(kEnv, true, "", TerminalOutcome::Success).post_reset().result().ok());
}

TEST(EmitTest, EnumsMapToProtocolValuesPlusOne) {
  EXPECT_EQ(to_pb(PhaseKind::PostReset), v0::EPISODE_STATE_POST_RESET);
  EXPECT_EQ(to_pb(TerminalOutcome::Success), v0::TERMINAL_OUTCOME_SUCCESS);
  EXPECT_EQ(to_pb(TerminalOutcome::None), v0::TERMINAL_OUTCOME_UNSPECIFIED);
  EXPECT_EQ(to_pb(GateMode::Reset), v0::GATE_MODE_RESET);
  EXPECT_EQ(to_pb(GrantStatus::Revoked), v0::GRANT_STATUS_REVOKED);
  EXPECT_EQ(to_pb(MarkKind::Retake), v0::MARK_KIND_RETAKE);
  EXPECT_EQ(to_pb(SubPhase::Retake), v0::INTERVENTION_PHASE_RETAKE);
  EXPECT_EQ(to_pb(ResetKind::Pre), v0::RESET_KIND_PRE);
}

}  // namespace
}  // namespace ostrel::fsm
