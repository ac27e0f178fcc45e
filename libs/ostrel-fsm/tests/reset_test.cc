// Pre- and post-resets, verification modes, remote reset windows and
// agent-invited episodes.
#include <gtest/gtest.h>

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

const Lines kCancels = {"CancelTimer(SettleTimeout)", "CancelTimer(ChunkBoundaryWait)", "CancelTimer(ResetWindow)",
                        "CancelTimer(AgentInvite)"};

Lines plus(Lines head, const Lines& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(ResetVerificationTest, BlockingWaitsForAPassingVerification) {
  Harness h;
  h.open();
  EXPECT_EQ(h.ok(input::ResetResult{100, true, Verification::Absent}), Lines{});
  EXPECT_EQ(h.phase(), PhaseKind::Resetting);
  EXPECT_EQ(h.ok(input::ResetVerification{100, false}),
            (Lines{"verification BLOCKING verified=0 invalidated=0"}));
  EXPECT_EQ(h.phase(), PhaseKind::Resetting);
  EXPECT_EQ(h.ok(input::ResetVerification{100, true}),
            (Lines{"verification BLOCKING verified=1 invalidated=0", "state RESETTING>READY \"reset verified\""}));
}

TEST(ResetVerificationTest, BlockingVerificationBeforeTheResultWaitsForTheResult) {
  Harness h;
  h.open();
  EXPECT_EQ(h.ok(input::ResetVerification{100, true}), (Lines{"verification BLOCKING verified=1 invalidated=0"}));
  EXPECT_EQ(h.phase(), PhaseKind::Resetting);
  EXPECT_EQ(h.ok(input::ResetResult{100, true, Verification::Absent}),
            (Lines{"state RESETTING>READY \"reset verified\""}));
}

TEST(ResetVerificationTest, BlockingInlineFailureStaysInResetting) {
  Harness h;
  h.open();
  EXPECT_EQ(h.ok(input::ResetResult{100, true, Verification::Failed}),
            (Lines{"verification BLOCKING verified=0 invalidated=0"}));
  EXPECT_EQ(h.phase(), PhaseKind::Resetting);
}

TEST(ResetVerificationTest, OptimisticEntersReadyAndALateFailureMarksTheEpisode) {
  Harness h;
  h.open("ep-1", /*optimistic=*/true);
  EXPECT_EQ(h.ok(input::ResetResult{100, true, Verification::Absent}),
            (Lines{"state RESETTING>READY \"optimistic entry\""}));
  EXPECT_TRUE(h.ep().awaiting_async_verification);
  h.ok(input::Start{100});
  EXPECT_EQ(h.ok(input::ResetVerification{100, false}),
            (Lines{"verification OPTIMISTIC_ASYNC verified=0 invalidated=1", "MarkResetUnverified"}));
  EXPECT_TRUE(h.ep().reset_unverified);
  EXPECT_EQ(h.phase(), PhaseKind::Running);
}

TEST(ResetVerificationTest, OptimisticWithAPassedInlineVerificationAwaitsNothing) {
  Harness h;
  h.open("ep-1", true);
  EXPECT_EQ(h.ok(input::ResetResult{100, true, Verification::Passed}),
            (Lines{"verification OPTIMISTIC_ASYNC verified=1 invalidated=0",
                   "state RESETTING>READY \"optimistic entry\""}));
  EXPECT_FALSE(h.ep().awaiting_async_verification);
  EXPECT_EQ(h.ok(input::ResetVerification{100, false}),
            (Lines{"verification OPTIMISTIC_ASYNC verified=0 invalidated=0"}));
  EXPECT_FALSE(h.ep().reset_unverified);
  // An explicit invalidation still marks it, even after the run ended.
  h.ok(input::Terminate{100, TerminalOutcome::Success, "done"});
  EXPECT_EQ(h.ok(input::ResetVerification{100, false, true}),
            (Lines{"verification OPTIMISTIC_ASYNC verified=0 invalidated=1", "MarkResetUnverified"}));
}

TEST(ResetVerificationTest, FailedResetAbortsTheEpisode) {
  Harness h;
  h.open();
  h.grant("c1");
  EXPECT_EQ(h.ok(input::ResetResult{100, false, Verification::Absent}),
            plus({"fault PRECONDITION_FAIL reset-pipeline \"reset failed; strategies exhausted\"",
                  "state RESETTING>TERMINAL \"reset failed\" ABORT", "claim RELEASED c1 \"reset failed\""},
                 kCancels));
}

// --- remote windows ---

const ResetWindowSpec kWindow{"clear the table", 1'000, ActorKind::Teleoperator};

void open_pre(Harness& h) {
  input::OpenEpisode open{100, EpisodeId("ep-1")};
  open.pre_reset_window = kWindow;
  EXPECT_EQ(h.ok(open), (Lines{"state UNSPECIFIED>RESETTING \"open\"", "window OPENED PRE claim=",
                               "ArmTimer(ResetWindow@1100)", "MintLeaseToken(InitialAcquire ->customer-loop)"}));
  h.mint();
}

// From the open window to ENGAGED: the reset claimant holds lease L1.
void engage_window(Harness& h, const char* kind) {
  h.grant("r1");
  EXPECT_EQ(h.ok(input::ResetWindowEngage{100, ClaimId("r1")}), (Lines{"MintLeaseToken(ResetEngage L0>teleop)"}));
  EXPECT_EQ(h.mint(), (Lines{"lease HANDED_OFF L1@teleop \"from L0\"", "gate PASSTHROUGH>RESET \"reset window engaged\"",
                             "SetGateMode(RESET)", std::string("window ENGAGED ") + kind + " claim=r1"}));
}

const Lines kHandBack = {"lease HANDED_OFF L2@customer-loop \"from L1\"", "gate RESET>PASSTHROUGH \"reset window closed\"",
                         "SetGateMode(PASSTHROUGH)", "claim RELEASED r1 \"reset window closed\""};

TEST(RemoteWindowTest, PreWindowCompletesAfterEngage) {
  Harness h;
  open_pre(h);
  engage_window(h, "PRE");
  EXPECT_EQ(h.rejects(input::ResetResult{100, true}),
            "reset_result illegal while a remote reset window is open (E19b)");
  EXPECT_EQ(h.ok(input::ResetWindowComplete{100, ClaimId("r1"), true, Verification::Passed}),
            (Lines{"window COMPLETED PRE claim=r1 result=1 \"\"", "CancelTimer(ResetWindow)",
                   "MintLeaseToken(ResetHandback L1>customer-loop)"}));
  EXPECT_EQ(h.mint(), plus(kHandBack, {"verification BLOCKING verified=1 invalidated=0",
                                       "state RESETTING>READY \"reset verified\""}));
  EXPECT_FALSE(h.ep().reset_window.has_value());
  EXPECT_EQ(h.fsm.lease.lease->holder, "customer-loop");
}

TEST(RemoteWindowTest, PreWindowWithoutVerificationLeavesABlockingEpisodeInResetting) {
  Harness h;
  open_pre(h);
  engage_window(h, "PRE");
  h.ok(input::ResetWindowComplete{100, ClaimId("r1"), true, Verification::Absent});
  EXPECT_EQ(h.mint(), kHandBack);
  EXPECT_EQ(h.phase(), PhaseKind::Resetting);
  EXPECT_EQ(h.ok(input::ResetVerification{100, true}).back(), "state RESETTING>READY \"reset verified\"");
}

TEST(RemoteWindowTest, EarlyCompleteIsRefusedWhileTheEngageIsInFlight) {
  Harness h;
  open_pre(h);
  h.grant("r1");
  h.ok(input::ResetWindowEngage{100, ClaimId("r1")});
  EXPECT_EQ(h.rejects(input::ResetWindowComplete{100, ClaimId("r1"), true, Verification::Passed}),
            "reset window engage in flight; complete not honorable until it applies");
  h.mint();
  EXPECT_EQ(h.rejects(input::ResetWindowEngage{100, ClaimId("r1")}), "reset window already engaged");
  EXPECT_EQ(h.ok(input::ResetWindowComplete{100, ClaimId("r1"), true, Verification::Passed}).size(), 3u);
}

TEST(RemoteWindowTest, CompleteBeforeAnyEngageClosesAtOnce) {
  Harness h;
  open_pre(h);
  h.grant("r1");
  EXPECT_EQ(h.ok(input::ResetWindowComplete{100, ClaimId("r1"), false, Verification::Absent}),
            plus({"window COMPLETED PRE claim=r1 result=0 \"\"", "CancelTimer(ResetWindow)",
                  "claim RELEASED r1 \"reset window closed\"",
                  "fault PRECONDITION_FAIL reset-pipeline \"reset failed; strategies exhausted\"",
                  "state RESETTING>TERMINAL \"reset failed\" ABORT"},
                 kCancels));
}

TEST(RemoteWindowTest, PreWindowTimesOutBeforeEngage) {
  Harness h;
  open_pre(h);
  h.grant("r1");
  EXPECT_EQ(h.ok(input::TimerFired{1'100, TimerKind::ResetWindow}),
            plus({"window TIMED_OUT PRE claim=r1 result=0 \"reset window timed out\"",
                  "claim RELEASED r1 \"reset window closed\"",
                  "fault PRECONDITION_FAIL reset-pipeline \"reset window timed out\"",
                  "state RESETTING>TERMINAL \"reset window timeout\" ABORT"},
                 kCancels));
}

TEST(RemoteWindowTest, PreWindowTimesOutAfterEngageHandingTheLeaseBackFirst) {
  Harness h;
  open_pre(h);
  engage_window(h, "PRE");
  EXPECT_EQ(h.ok(input::TimerFired{1'100, TimerKind::ResetWindow}),
            (Lines{"window TIMED_OUT PRE claim=r1 result=0 \"reset window timed out\"",
                   "MintLeaseToken(ResetHandback L1>customer-loop)"}));
  EXPECT_EQ(h.phase(), PhaseKind::Resetting);
  EXPECT_EQ(h.mint(), plus(plus(kHandBack, {"fault PRECONDITION_FAIL reset-pipeline \"reset window timed out\"",
                                            "state RESETTING>TERMINAL \"reset window timeout\" ABORT"}),
                           kCancels));
}

TEST(RemoteWindowTest, TimeoutWhileTheEngageIsInFlightDropsTheEngage) {
  Harness h;
  open_pre(h);
  h.grant("r1");
  h.ok(input::ResetWindowEngage{100, ClaimId("r1")});
  h.ok(input::TimerFired{1'100, TimerKind::ResetWindow});
  EXPECT_EQ(h.ep().phase, Phase::terminal(TerminalOutcome::Abort));
  EXPECT_EQ(h.rejects(input::LeaseMinted{100, "L1"}), "no pending lease operation");
}

TEST(RemoteWindowTest, EngageMintedAfterTheClaimWasReleasedIsStale) {
  Harness h;
  open_pre(h);
  h.grant("r1");
  h.ok(input::ResetWindowEngage{100, ClaimId("r1")});
  h.ok(input::ClaimRelease{100, ClaimId("r1")});
  EXPECT_EQ(h.mint(),
            (Lines{"lease DENIED \"stale reset-engage mint: the reset claim closed before the token applied\""}));
  EXPECT_EQ(h.fsm.lease.lease->id, "L0");
  EXPECT_EQ(h.fsm.gate_mode, GateMode::Passthrough);
}

TEST(RemoteWindowTest, WindowLeftInATerminalRecordNeverTimesOut) {
  // The invite and the window expire in the same reducer turn: the invite ends
  // the run first, the window's timer is then already out of the timer list.
  Harness h;
  input::OpenEpisode open{100, EpisodeId("ep-1")};
  open.pre_reset_window = kWindow;
  open.agent_invite = AgentInvite{"fold", 1'000};
  h.ok(open);
  h.ok(input::TimerFired{1'100, TimerKind::AgentInvite});
  EXPECT_EQ(h.ep().phase, Phase::terminal(TerminalOutcome::Abort));
  EXPECT_EQ(h.ok(input::TimerFired{1'100, TimerKind::ResetWindow}), Lines{});
  EXPECT_EQ(h.ep().phase, Phase::terminal(TerminalOutcome::Abort));
}

// From RUNNING with a remote post-reset window: terminate pins SUCCESS and opens it.
void into_post_window(Harness& h) {
  input::OpenEpisode open{100, EpisodeId("ep-1")};
  open.post_reset_window = kWindow;
  h.ok(open);
  h.mint();
  h.ok(input::ResetResult{100, true, Verification::Passed});
  h.ok(input::Start{100});
  EXPECT_EQ(h.ok(input::Terminate{100, TerminalOutcome::Success, "done"}),
            plus(plus({"state RUNNING>POST_RESET \"done\" SUCCESS"}, kCancels),
                 {"window OPENED POST claim=", "ArmTimer(ResetWindow@1100)"}));
  EXPECT_EQ(h.ep().pinned_outcome, TerminalOutcome::Success);
}

TEST(RemoteWindowTest, PostWindowCompletes) {
  struct Case {
    bool ok;
    Lines tail;
    bool failed;
  };
  const Case cases[] = {
      {true,
       plus({"post_reset ok=1 \"remote reset window\" pinned=SUCCESS",
             "state POST_RESET>TERMINAL \"post-reset complete\" SUCCESS"},
            kCancels),
       false},
      {false,
       plus({"MarkPostResetFailed(ep-1)", "post_reset ok=0 \"remote reset window\" pinned=SUCCESS",
             "fault PRECONDITION_FAIL post-reset \"post-reset cleanup failed; pinned outcome stands\"",
             "state POST_RESET>TERMINAL \"post-reset failed\" SUCCESS"},
            kCancels),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ok);
    Harness h;
    into_post_window(h);
    EXPECT_EQ(h.rejects(input::PostResetResult{100, true, ""}),
              "post_reset_result illegal while a remote reset window is open (E19b)");
    engage_window(h, "POST");
    EXPECT_EQ(h.ok(input::ResetWindowComplete{100, ClaimId("r1"), c.ok}),
              (Lines{std::string("window COMPLETED POST claim=r1 result=") + (c.ok ? "1" : "0") + " \"\"",
                     "CancelTimer(ResetWindow)", "MintLeaseToken(ResetHandback L1>customer-loop)"}));
    EXPECT_EQ(h.mint(), plus(kHandBack, c.tail));
    EXPECT_EQ(h.ep().post_reset_failed, c.failed);
    EXPECT_EQ(h.ep().phase, Phase::terminal(TerminalOutcome::Success));
  }
}

TEST(RemoteWindowTest, PostWindowTimesOutBeforeEngage) {
  Harness h;
  into_post_window(h);
  EXPECT_EQ(h.ok(input::TimerFired{1'100, TimerKind::ResetWindow}),
            plus({"window TIMED_OUT POST claim= result=0 \"reset window timed out\"", "MarkPostResetFailed(ep-1)",
                  "fault PRECONDITION_FAIL post-reset \"post-reset window timed out; pinned outcome stands\"",
                  "state POST_RESET>TERMINAL \"post-reset timeout\" SUCCESS"},
                 kCancels));
  EXPECT_TRUE(h.ep().post_reset_failed);
}

TEST(RemoteWindowTest, PostWindowTimesOutAfterEngage) {
  Harness h;
  into_post_window(h);
  engage_window(h, "POST");
  EXPECT_EQ(h.rejects(input::Terminate{100, TerminalOutcome::Failure, "x"}), "terminate rejected in POST_RESET (E14b)");
  EXPECT_EQ(h.ok(input::TimerFired{1'100, TimerKind::ResetWindow}),
            (Lines{"window TIMED_OUT POST claim=r1 result=0 \"reset window timed out\"",
                   "MintLeaseToken(ResetHandback L1>customer-loop)"}));
  EXPECT_EQ(h.mint(),
            plus(plus(kHandBack, {"MarkPostResetFailed(ep-1)",
                                  "fault PRECONDITION_FAIL post-reset \"post-reset window timed out; pinned outcome stands\"",
                                  "state POST_RESET>TERMINAL \"post-reset timeout\" SUCCESS"}),
                 kCancels));
}

TEST(RemoteWindowTest, PostWindowEarlyCompleteIsRefused) {
  Harness h;
  into_post_window(h);
  h.grant("r1");
  h.ok(input::ResetWindowEngage{100, ClaimId("r1")});
  EXPECT_EQ(h.rejects(input::ResetWindowComplete{100, ClaimId("r1"), true}),
            "reset window engage in flight; complete not honorable until it applies");
}

TEST(RemoteWindowTest, ReopenedWindowClaimMustFitTheExpectedActor) {
  Harness h;
  into_post_window(h);
  EXPECT_EQ(h.rejects(input::ClaimGranted{100, claim("a1", "agent", ActorKind::Agent)}),
            "reset claim actor does not match the window's expected actor (C6)");
}

// --- agent-invited episodes ---

input::OpenEpisode invited(bool post_reset_phases = false) {
  input::OpenEpisode open{100, EpisodeId("ep-1")};
  open.agent_invite = AgentInvite{"stack the cups", 1'000};
  open.post_reset_phases = post_reset_phases;
  return open;
}

void run_invited(Harness& h, bool post_reset_phases = false) {
  h.ok(invited(post_reset_phases));
  h.mint();
  h.ok(input::ResetResult{100, true, Verification::Passed});
  h.ok(input::Start{100});
}

TEST(AgentInviteTest, DeniedBeforeEngageAborts) {
  struct Case {
    const char* detail;
    const char* reason;
  };
  const Case cases[] = {{"", "agent task denied"}, {"no agent capacity", "no agent capacity"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Harness h;
    run_invited(h);
    EXPECT_EQ(h.ok(input::AgentDenied{100, c.detail}),
              plus(plus({std::string("state RUNNING>TERMINAL \"") + c.reason + "\" ABORT"}, kCancels),
                   {"SetGateMode(PASSTHROUGH)"}));
    EXPECT_TRUE(h.ep().invite_closed);
  }
}

TEST(AgentInviteTest, DeniedAfterEngageIsRefusedAndTheTimerIgnored) {
  Harness h;
  run_invited(h);
  h.grant("a1", ActorKind::Agent);
  h.ok(input::Engage{100, ClaimId("a1")});
  EXPECT_EQ(h.rejects(input::AgentDenied{100, ""}), "agent task DENIED after the invite closed (E26b)");
  EXPECT_EQ(h.ok(input::TimerFired{1'100, TimerKind::AgentInvite}), Lines{});
  EXPECT_EQ(h.phase(), PhaseKind::Intervention);
}

TEST(AgentInviteTest, InviteTimeoutInRunningEntersThePostReset) {
  Harness h;
  run_invited(h, /*post_reset_phases=*/true);
  EXPECT_EQ(h.ok(input::TimerFired{1'100, TimerKind::AgentInvite}),
            plus(plus({"state RUNNING>POST_RESET \"no agent engaged\" ABORT"}, kCancels),
                 {"BeginPostReset(ep-1)", "SetGateMode(PASSTHROUGH)"}));
  EXPECT_TRUE(h.ep().invite_closed);
  EXPECT_EQ(h.rejects(input::AgentDenied{100, ""}), "agent task DENIED after the invite closed (E26b)");
}

TEST(AgentInviteTest, WindowClaimIsExemptFromTheAgentOnlyRule) {
  Harness h;
  input::OpenEpisode open = invited();
  open.pre_reset_window = kWindow;
  h.ok(open);
  EXPECT_EQ(h.ok(input::ClaimGranted{100, claim("r1", "teleop", ActorKind::Teleoperator)}),
            (Lines{"claim GRANTED r1 \"\""}));
}

}  // namespace
}  // namespace ostrel::fsm
