// The episode core: opening, starting, ending the run (terminate, marks,
// agent denial and timeout, estop), the finish rule and saturating deadlines.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fsm_harness.h"

namespace ostrel::fsm {
namespace {

using testing::claim;
using testing::Harness;
using testing::Lines;
using types::ClaimId;
using types::EpisodeId;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(SessionFsmTest, InitialStateSeedsOneGrantEntryPerGrant) {
  SessionConfig cfg = testing::hold_first_config();
  cfg.grants = {types::Grant{std::nullopt, {}, false, Verb::Estop},
                types::Grant{10'000'000, {types::SpaceKind::JointPosition}, false, Verb::Send}};
  const SessionFsm fsm(cfg);
  ASSERT_EQ(fsm.grant_health.size(), 2u);
  EXPECT_EQ(fsm.grant_health[0].verb, Verb::Estop);
  EXPECT_EQ(fsm.grant_health[0].declared_bound_ns, std::nullopt);
  EXPECT_EQ(fsm.grant_health[1].verb, Verb::Send);
  EXPECT_EQ(fsm.grant_health[1].declared_bound_ns, 10'000'000);
  EXPECT_EQ(fsm.grant_health[1].status, GrantStatus::Active);
  EXPECT_TRUE(fsm.plane_connected);
  EXPECT_EQ(fsm.gate_mode, GateMode::Passthrough);
  EXPECT_EQ(fsm.handoff_stage, HandoffStage::Idle);
  EXPECT_FALSE(fsm.episode || fsm.claim || fsm.lease.lease || fsm.pending_lease_op);
}

TEST(SessionConfigTest, MinimalDefaults) {
  const SessionConfig c = SessionConfig::minimal("customer-loop", HandoffKind::ChunkBoundary, 7,
                                                 v0::LEASE_ENFORCEMENT_ADVISORY);
  EXPECT_EQ(c.handoff, (HandoffPolicy{HandoffKind::ChunkBoundary, 7}));
  EXPECT_TRUE(c.grants.empty());
  EXPECT_EQ(c.clutch_source_name, "custom");
  EXPECT_EQ(c.session_id, "session-1");
  EXPECT_EQ(c.robot_id, "robot-1");
  EXPECT_EQ(c.cell_id, "cell-1");
  EXPECT_EQ(c.client_id, "customer-loop");
  EXPECT_EQ(c.partition_grace_ns, 2'000'000'000);
  EXPECT_EQ(c.settle_timeout_ns, 10'000'000'000);
  EXPECT_EQ(c.recovery_factor, 0.8);
  EXPECT_EQ(c.demote_after, 1u);
  EXPECT_EQ(c.recover_after, 3u);
  EXPECT_EQ(c.lease_enforcement, v0::LEASE_ENFORCEMENT_ADVISORY);
  EXPECT_FALSE(c.contains_delta);
  EXPECT_EQ(c.clutch_actor_kind, ActorKind::SiteOperator);
}

TEST(EpisodeLifecycleTest, OpenAcquiresTheLeaseAndStartsInResetting) {
  Harness h;
  EXPECT_EQ(h.ok(input::OpenEpisode{100, EpisodeId("ep-1")}),
            (Lines{"state UNSPECIFIED>RESETTING \"open\"", "MintLeaseToken(InitialAcquire ->customer-loop)"}));
  EXPECT_EQ(h.mint(), (Lines{"lease ACQUIRED L0@customer-loop \"\""}));
  EXPECT_EQ(h.ok(input::ResetResult{100, true, Verification::Passed}),
            (Lines{"verification BLOCKING verified=1 invalidated=0", "state RESETTING>READY \"reset verified\""}));
  EXPECT_EQ(h.ok(input::FirstGatedAction{100}), (Lines{"state READY>RUNNING \"first gated action\""}));
  // Already running: ignored.
  EXPECT_EQ(h.ok(input::FirstGatedAction{100}), Lines{});
}

TEST(EpisodeLifecycleTest, ReopeningAfterTerminalKeepsTheLease) {
  Harness h;
  h.run();
  h.ok(input::Terminate{100, TerminalOutcome::Success, "done"});
  EXPECT_EQ(h.ok(input::OpenEpisode{100, EpisodeId("ep-2")}), (Lines{"state UNSPECIFIED>RESETTING \"open\""}));
  EXPECT_EQ(h.ep().episode_id, EpisodeId("ep-2"));
  EXPECT_FALSE(h.ep().reset_result_received);
}

// Ends of the run from RUNNING, with and without a declared post-reset.
TEST(EpisodeLifecycleTest, EndsOfTheRun) {
  struct Case {
    const char* name;
    bool post_reset_phases;
    SessionInput input;
    Lines want;
  };
  const Lines cancels = {"CancelTimer(SettleTimeout)", "CancelTimer(ChunkBoundaryWait)", "CancelTimer(ResetWindow)",
                         "CancelTimer(AgentInvite)"};
  auto with = [&cancels](Lines head, Lines tail = {}) {
    head.insert(head.end(), cancels.begin(), cancels.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {"terminate", false, input::Terminate{100, TerminalOutcome::Failure, "operator said so"},
       with({"state RUNNING>TERMINAL \"operator said so\" FAILURE"})},
      {"end-success mark", false, input::Mark{100, MarkKind::EndSuccess},
       with({"mark END_SUCCESS", "state RUNNING>TERMINAL \"mark\" SUCCESS"})},
      {"end-failure mark", false, input::Mark{100, MarkKind::EndFailure},
       with({"mark END_FAILURE", "state RUNNING>TERMINAL \"mark\" FAILURE"})},
      {"end-abort mark", false, input::Mark{100, MarkKind::EndAbort},
       with({"mark END_ABORT", "state RUNNING>TERMINAL \"mark\" ABORT"})},
      {"start mark changes nothing", false, input::Mark{100, MarkKind::Start}, {"mark START"}},
      {"retake mark changes nothing", false, input::Mark{100, MarkKind::Retake}, {"mark RETAKE"}},
      {"terminate into a local post-reset", true, input::Terminate{100, TerminalOutcome::Success, "done"},
       with({"state RUNNING>POST_RESET \"done\" SUCCESS"}, {"BeginPostReset(ep-1)"})},
      {"end mark into a local post-reset", true, input::Mark{100, MarkKind::EndFailure},
       with({"mark END_FAILURE", "state RUNNING>POST_RESET \"mark\" FAILURE"}, {"BeginPostReset(ep-1)"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.open("ep-1", false, c.post_reset_phases);
    h.ok(input::ResetResult{100, true, Verification::Passed});
    h.ok(input::Start{100});
    EXPECT_EQ(h.ok(c.input), c.want);
  }
}

TEST(EpisodeLifecycleTest, PostResetPinsTheOutcomeAndEndsWithIt) {
  Harness h;
  h.open("ep-1", false, true);
  h.ok(input::ResetResult{100, true, Verification::Passed});
  h.ok(input::Start{100});
  h.ok(input::Terminate{100, TerminalOutcome::Success, "done"});
  EXPECT_EQ(h.ep().pinned_outcome, TerminalOutcome::Success);
  // Marks in POST_RESET are recorded only.
  EXPECT_EQ(h.ok(input::Mark{100, MarkKind::EndFailure}), (Lines{"mark END_FAILURE"}));
  EXPECT_EQ(h.ok(input::PostResetResult{100, true, "tidy"}),
            (Lines{"post_reset ok=1 \"tidy\" pinned=SUCCESS", "state POST_RESET>TERMINAL \"post-reset complete\" SUCCESS",
                   "CancelTimer(SettleTimeout)", "CancelTimer(ChunkBoundaryWait)", "CancelTimer(ResetWindow)",
                   "CancelTimer(AgentInvite)"}));
  EXPECT_FALSE(h.ep().post_reset_failed);
}

TEST(EpisodeLifecycleTest, FailedLocalPostResetKeepsThePinnedOutcome) {
  Harness h;
  h.open("ep-1", false, true);
  h.ok(input::ResetResult{100, true, Verification::Passed});
  h.ok(input::Start{100});
  h.ok(input::Terminate{100, TerminalOutcome::Failure, "done"});
  const Lines lines = h.ok(input::PostResetResult{100, false, "arm stuck"});
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            (Lines{"MarkPostResetFailed(ep-1)", "post_reset ok=0 \"arm stuck\" pinned=FAILURE",
                   "fault PRECONDITION_FAIL post-reset \"post-reset cleanup failed; pinned outcome stands\"",
                   "state POST_RESET>TERMINAL \"post-reset failed\" FAILURE"}));
  EXPECT_TRUE(h.ep().post_reset_failed);
}

TEST(EpisodeLifecycleTest, TerminateBeforeTheRunSkipsThePostReset) {
  Harness h;
  h.open("ep-1", false, true);
  h.ok(input::ResetResult{100, true, Verification::Passed});
  EXPECT_EQ(h.ok(input::Terminate{100, TerminalOutcome::Abort, "never mind"})[0],
            "state READY>TERMINAL \"never mind\" ABORT");
}

TEST(EpisodeLifecycleTest, TerminateDuringAnInterventionReleasesClaimAndGate) {
  Harness h;
  h.run();
  h.settle("c1");
  EXPECT_EQ(h.ok(input::Terminate{100, TerminalOutcome::Success, "enough"}),
            (Lines{"gate INTERVENTION>PASSTHROUGH \"enough\"", "SetGateMode(PASSTHROUGH)",
                   "state INTERVENTION>TERMINAL \"enough\" SUCCESS", "claim RELEASED c1 \"enough\"",
                   "CancelTimer(SettleTimeout)", "CancelTimer(ChunkBoundaryWait)", "CancelTimer(ResetWindow)",
                   "CancelTimer(AgentInvite)"}));
}

TEST(EpisodeLifecycleTest, JudgmentsAttachEvenAfterTerminal) {
  Harness h;
  h.run();
  h.ok(input::Terminate{100, TerminalOutcome::Success, "done"});
  EXPECT_EQ(h.ok(input::JudgmentReceived{100, "vlm-judge", true}), (Lines{"judgment vlm-judge passed=1"}));
  EXPECT_EQ(h.ok(input::JudgmentReceived{100, "score-only"}), (Lines{"judgment score-only passed=-"}));
}

TEST(EpisodeLifecycleTest, DualWriteHoldsAndInterventionRejectionsReportTheirCause) {
  Harness h;
  h.run();
  EXPECT_EQ(h.ok(input::DualWrite{100, 0.4, 50'000'000, "clip-7"}), (Lines{"dual_write HOLD", "InvokeVerb(HOLD)"}));
  struct Case {
    input::RejectionCause cause;
    const char* want;
  };
  const Case cases[] = {
      {input::DimensionMismatch{7, 6},
       "fault VALIDATION_ERROR agent-chunk \"action carried 7 dims; declared action space wants 6\""},
      {input::ChunkRefused{"bad part"}, "fault VALIDATION_ERROR agent-chunk \"chunk refused: bad part\""},
      {input::SkippedNoops{2, 10},
       "fault VALIDATION_ERROR agent-chunk \"skipped 2 of 10 steps carrying nothing to dispatch (NOOP marker with "
       "no gripper command); the rest executed\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.ok(input::InterventionRejected{100, "agent-chunk", c.cause}), (Lines{c.want}));
  }
}

// Estop from every phase: the lease is revoked, ESTOP invoked, and any live
// run ends (POST_RESET with its pinned outcome, otherwise ABORT).
TEST(EstopTest, EveryPhase) {
  const ResetWindowSpec post_window{"put it back", 30'000'000'000, ActorKind::Teleoperator};
  const Lines cancels = {"CancelTimer(SettleTimeout)", "CancelTimer(ChunkBoundaryWait)", "CancelTimer(ResetWindow)",
                         "CancelTimer(AgentInvite)"};
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    Lines want_head;  // before the timer cancellations
    bool ends_run;
    TerminalOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"no episode", [](Harness&) {},
       {"lease REVOKED_ALL \"\"", "fault ESTOP estop \"emergency stop\"", "InvokeVerb(ESTOP)"}, false,
       TerminalOutcome::None},
      {"RESETTING, before the lease landed",
       [](Harness& h) { h.ok(input::OpenEpisode{100, EpisodeId("ep-1")}); },
       {"lease REVOKED_ALL \"\"", "fault ESTOP estop \"emergency stop\"", "InvokeVerb(ESTOP)",
        "state RESETTING>TERMINAL \"estop\" ABORT"},
       true, TerminalOutcome::Abort},
      {"READY",
       [](Harness& h) {
         h.open();
         h.ok(input::ResetResult{100, true, Verification::Passed});
       },
       {"lease REVOKED_ALL \"revoked L0\"", "fault ESTOP estop \"emergency stop\"", "InvokeVerb(ESTOP)",
        "state READY>TERMINAL \"estop\" ABORT"},
       true, TerminalOutcome::Abort},
      {"RUNNING with a post-reset declared: no post-reset",
       [](Harness& h) {
         h.open("ep-1", false, true);
         h.ok(input::ResetResult{100, true, Verification::Passed});
         h.ok(input::Start{100});
       },
       {"lease REVOKED_ALL \"revoked L0\"", "fault ESTOP estop \"emergency stop\"", "InvokeVerb(ESTOP)",
        "state RUNNING>TERMINAL \"estop\" ABORT"},
       true, TerminalOutcome::Abort},
      {"INTERVENTION/ENGAGE",
       [](Harness& h) {
         h.run();
         h.grant("c1");
         h.ok(input::Engage{100, ClaimId("c1")});
       },
       {"lease REVOKED_ALL \"revoked L0\"", "fault ESTOP estop \"emergency stop\"", "InvokeVerb(ESTOP)",
        "state INTERVENTION>TERMINAL \"estop\" ABORT", "claim RELEASED c1 \"estop\""},
       true, TerminalOutcome::Abort},
      {"INTERVENTION/SETTLE",
       [](Harness& h) {
         h.run();
         h.settle("c1");
       },
       {"lease REVOKED_ALL \"revoked L1\"", "fault ESTOP estop \"emergency stop\"", "InvokeVerb(ESTOP)",
        "gate INTERVENTION>PASSTHROUGH \"estop\"", "SetGateMode(PASSTHROUGH)",
        "state INTERVENTION>TERMINAL \"estop\" ABORT", "claim RELEASED c1 \"estop\""},
       true, TerminalOutcome::Abort},
      {"TERMINAL",
       [](Harness& h) {
         h.run();
         h.ok(input::Terminate{100, TerminalOutcome::Success, "done"});
       },
       {"lease REVOKED_ALL \"revoked L0\"", "fault ESTOP estop \"emergency stop\"", "InvokeVerb(ESTOP)"}, false,
       TerminalOutcome::Success},
      {"POST_RESET, local",
       [](Harness& h) {
         h.open("ep-1", false, true);
         h.ok(input::ResetResult{100, true, Verification::Passed});
         h.ok(input::Start{100});
         h.ok(input::Terminate{100, TerminalOutcome::Success, "done"});
       },
       {"lease REVOKED_ALL \"revoked L0\"", "fault ESTOP estop \"emergency stop\"", "InvokeVerb(ESTOP)",
        "MarkPostResetFailed(ep-1)", "state POST_RESET>TERMINAL \"estop\" SUCCESS"},
       true, TerminalOutcome::Success},
      {"POST_RESET with an engaged remote window",
       [&post_window](Harness& h) {
         input::OpenEpisode open{100, EpisodeId("ep-1")};
         open.post_reset_window = post_window;
         h.ok(open);
         h.mint();
         h.ok(input::ResetResult{100, true, Verification::Passed});
         h.ok(input::Start{100});
         h.ok(input::Terminate{100, TerminalOutcome::Failure, "dropped it"});
         h.grant("r1");
         h.ok(input::ResetWindowEngage{100, ClaimId("r1")});
         h.mint();
       },
       {"lease REVOKED_ALL \"revoked L1\"", "fault ESTOP estop \"emergency stop\"", "InvokeVerb(ESTOP)",
        "MarkPostResetFailed(ep-1)", "window CANCELLED POST claim=r1", "gate RESET>PASSTHROUGH \"estop\"",
        "SetGateMode(PASSTHROUGH)", "state POST_RESET>TERMINAL \"estop\" FAILURE", "claim RELEASED r1 \"estop\""},
       true, TerminalOutcome::Failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    Lines want = c.want_head;
    if (c.ends_run) want.insert(want.end(), cancels.begin(), cancels.end());
    EXPECT_EQ(h.ok(input::Estop{100}), want);
    EXPECT_FALSE(h.fsm.lease.lease.has_value());
    EXPECT_FALSE(h.fsm.pending_lease_op.has_value());
    if (h.fsm.episode) {
      EXPECT_EQ(h.ep().phase, Phase::terminal(c.outcome));
      EXPECT_FALSE(h.ep().reset_window.has_value());
    }
  }
}

TEST(EstopTest, EventsWithoutAnEpisodeCarryAnEmptyEpisodeId) {
  Harness h;
  const std::vector<Effect> fx = h.ok_raw(input::Estop{42});
  ASSERT_EQ(fx.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const v0::EpisodeEvent& ev = std::get<effect::EmitEvent>(fx[i]).event;
    EXPECT_EQ(ev.episode_id(), "");
    EXPECT_EQ(ev.t_ns(), 42);
  }
  EXPECT_FALSE(std::get<effect::EmitEvent>(fx[0]).event.lease().has_lease());
}

TEST(FinishRuleTest, AgentEpisodePlanIsInstalledAtOpenAndRemovedAtTerminal) {
  Harness h;
  input::OpenEpisode open{100, EpisodeId("ep-1")};
  open.agent_invite = AgentInvite{"fold", 1'000};
  const Lines opened = h.ok(open);
  EXPECT_EQ(opened.back(), "SetGateMode(PASSTHROUGH agent)");
  h.mint();
  // No change of the condition: no SetGateMode.
  EXPECT_EQ(h.ok(input::ResetResult{100, true, Verification::Passed}).back(),
            "state RESETTING>READY \"reset verified\"");
  EXPECT_EQ(h.ok(input::TimerFired{1'100, TimerKind::AgentInvite}),
            (Lines{"state READY>TERMINAL \"no agent engaged\" ABORT", "CancelTimer(SettleTimeout)",
                   "CancelTimer(ChunkBoundaryWait)", "CancelTimer(ResetWindow)", "CancelTimer(AgentInvite)",
                   "SetGateMode(PASSTHROUGH)"}));
  EXPECT_TRUE(h.ep().invite_closed);
}

TEST(FinishRuleTest, NoExtraSetGateModeWhenTheLastOneNamesTheFinalMode) {
  Harness h;
  h.run();
  h.settle("c1");
  h.ok(input::CallerStalled{100});
  // BYPASS -> PASSTHROUGH in close_run: exactly the one pushed by set_gate.
  const std::vector<Effect> fx = h.ok_raw(input::Estop{100});
  int set_gates = 0;
  for (const Effect& e : fx) set_gates += std::holds_alternative<effect::SetGateMode>(e);
  EXPECT_EQ(set_gates, 1);
}

TEST(DeadlineTest, TimerDeadlinesSaturate) {
  SessionConfig cfg = testing::hold_first_config();
  cfg.settle_timeout_ns = kMax;
  cfg.partition_grace_ns = kMax;
  Harness h(cfg);
  h.t = kMax - 5;
  EXPECT_EQ(h.ok(input::PlaneDisconnected{h.t}),
            (Lines{"ArmTimer(HeartbeatStale@" + std::to_string(kMax) + ")"}));
  input::OpenEpisode open{h.t, EpisodeId("ep-1")};
  open.agent_invite = AgentInvite{"x", kMax};
  open.pre_reset_window = ResetWindowSpec{"y", kMax, ActorKind::Agent};
  const Lines opened = h.ok(open);
  EXPECT_EQ(opened[2], "ArmTimer(AgentInvite@" + std::to_string(kMax) + ")");
  EXPECT_EQ(opened[4], "ArmTimer(ResetWindow@" + std::to_string(kMax) + ")");
  // A negative duration saturates at the bottom rather than wrapping.
  Harness low;
  low.t = std::numeric_limits<std::int64_t>::min() + 1;
  input::OpenEpisode neg{low.t, EpisodeId("ep-1")};
  neg.agent_invite = AgentInvite{"x", -10};
  EXPECT_EQ(low.ok(neg)[2], "ArmTimer(AgentInvite@" + std::to_string(std::numeric_limits<std::int64_t>::min()) + ")");
}

TEST(InvariantDeathTest, TerminateWithoutAnOutcomeIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Harness h;
  h.run();
  EXPECT_DEATH((void)step(h.cfg, h.fsm, input::Terminate{100, TerminalOutcome::None, "?"}),
               "a termination names its outcome");
}

}  // namespace
}  // namespace ostrel::fsm
