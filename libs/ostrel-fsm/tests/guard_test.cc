// Every row of the guard table, rejected with its exact text, and for inputs
// with several rows, the first failing row wins.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fsm_harness.h"

namespace ostrel::fsm {
namespace {

using testing::claim;
using testing::Harness;
using types::ClaimId;
using types::EpisodeId;

const ResetWindowSpec kTeleopWindow{"clear the table", 30'000'000'000, ActorKind::Teleoperator};

void none(Harness&) {}
void resetting(Harness& h) { h.open(); }
void ready(Harness& h) {
  h.open();
  h.ok(input::ResetResult{h.t, true, Verification::Passed});
}
void running(Harness& h) { h.run(); }
void running_claim(Harness& h) {
  h.run();
  h.grant("c1");
}
void engaging(Harness& h) {
  running_claim(h);
  h.ok(input::Engage{h.t, ClaimId("c1")});
}
void settled(Harness& h) {
  h.run();
  h.settle("c1");
}
void releasing(Harness& h) {
  settled(h);
  h.ok(input::Release{h.t, ClaimId("c1")});
}
void terminal(Harness& h) {
  h.run();
  h.ok(input::Terminate{h.t, TerminalOutcome::Success, "done"});
}
void post_reset(Harness& h) {
  h.open("ep-1", false, /*post_reset_phases=*/true);
  h.ok(input::ResetResult{h.t, true, Verification::Passed});
  h.ok(input::Start{h.t});
  h.ok(input::Terminate{h.t, TerminalOutcome::Success, "done"});
}
void post_window(Harness& h) {
  input::OpenEpisode open{h.t, EpisodeId("ep-1")};
  open.post_reset_window = kTeleopWindow;
  h.ok(open);
  h.mint();
  h.ok(input::ResetResult{h.t, true, Verification::Passed});
  h.ok(input::Start{h.t});
  h.ok(input::Terminate{h.t, TerminalOutcome::Success, "done"});
}
void pre_window(Harness& h) {
  input::OpenEpisode open{h.t, EpisodeId("ep-1")};
  open.pre_reset_window = kTeleopWindow;
  h.ok(open);
  h.mint();
}
void pre_window_claimed(Harness& h) {
  pre_window(h);
  h.grant("c1");
}
void window_engage_in_flight(Harness& h) {
  pre_window_claimed(h);
  h.ok(input::ResetWindowEngage{h.t, ClaimId("c1")});
}
void window_engaged(Harness& h) {
  window_engage_in_flight(h);
  h.mint();
}
void agent_invited(Harness& h) {
  input::OpenEpisode open{h.t, EpisodeId("ep-1")};
  open.agent_invite = AgentInvite{"stack the cups", 60'000'000'000};
  h.ok(open);
  h.mint();
  h.ok(input::ResetResult{h.t, true, Verification::Passed});
  h.ok(input::Start{h.t});
}
void agent_engaged(Harness& h) {
  agent_invited(h);
  h.grant("a1", ActorKind::Agent);
  h.ok(input::Engage{h.t, ClaimId("a1")});
}
void agent_denied(Harness& h) {
  agent_invited(h);
  h.ok(input::AgentDenied{h.t, ""});
}

input::OpenEpisode born_claimed() {
  input::OpenEpisode in{0, EpisodeId("ep-2"), EpisodeId("ep-1"), /*born_claimed=*/true};
  return in;
}

struct Row {
  const char* setup_name;
  std::function<void(Harness&)> setup;
  SessionInput input;
  const char* want;
};

#define S(fn) #fn, fn

TEST(GuardTableTest, EveryRowRejectsWithItsTextInCheckOrder) {
  const ClaimId c1("c1");
  const ClaimId c2("c2");
  const std::vector<Row> rows = {
      // OpenEpisode
      {S(running), input::OpenEpisode{0, EpisodeId("ep-2")}, "one active episode per session (N18)"},
      {S(post_reset), input::OpenEpisode{0, EpisodeId("ep-2")}, "one active episode per session (N18)"},
      {S(running), born_claimed(), "one active episode per session (N18)"},
      {S(none), born_claimed(), "a born-claimed successor requires a held claim"},
      {S(terminal), born_claimed(), "a born-claimed successor requires a held claim"},
      // ResetResult
      {S(none), input::ResetResult{0, true}, "reset_result outside RESETTING"},
      {S(ready), input::ResetResult{0, true}, "reset_result outside RESETTING"},
      {S(pre_window), input::ResetResult{0, true},
       "reset_result illegal while a remote reset window is open (E19b)"},
      // ResetVerification
      {S(none), input::ResetVerification{0, true}, "no episode"},
      // Start
      {S(none), input::Start{0}, "start outside READY"},
      {S(running), input::Start{0}, "start outside READY"},
      // ClaimRequest
      {S(terminal), input::ClaimRequest{0, claim("c1", "teleop", ActorKind::Teleoperator)},
       "claim_request without an active episode"},
      // ClaimGranted
      {S(none), input::ClaimGranted{0, claim("c1", "teleop", ActorKind::Teleoperator)},
       "claim_granted without an active episode"},
      {S(running_claim), input::ClaimGranted{0, claim("c2", "teleop", ActorKind::Teleoperator)},
       "conflicting active claim (one claim in v0)"},
      {S(pre_window_claimed), input::ClaimGranted{0, claim("c2", "agent", ActorKind::Agent)},
       "conflicting active claim (one claim in v0)"},
      {S(pre_window), input::ClaimGranted{0, claim("c1", "agent", ActorKind::Agent)},
       "reset claim actor does not match the window's expected actor (C6)"},
      // ClaimRelease
      {S(running), input::ClaimRelease{0, c1}, "no active claim"},
      {S(running_claim), input::ClaimRelease{0, c2}, "claim id mismatch"},
      {S(settled), input::ClaimRelease{0, c2}, "claim id mismatch"},
      {S(settled), input::ClaimRelease{0, c1}, "release the intervention (release/retake), not the claim"},
      // Engage
      {S(none), input::Engage{0, c1}, "engage outside RUNNING (E7)"},
      {S(ready), input::Engage{0, c1}, "engage outside RUNNING (E7)"},
      {S(settled), input::Engage{0, c1}, "engage outside RUNNING (E7)"},
      {S(running), input::Engage{0, c1}, "engage without a granted claim"},
      {S(running_claim), input::Engage{0, c2}, "engage for a claim that is not active"},
      // Release
      {S(none), input::Release{0, c1}, "release outside SETTLE (E8)"},
      {S(running_claim), input::Release{0, c1}, "release outside SETTLE (E8)"},
      {S(engaging), input::Release{0, c1}, "release outside SETTLE (E8)"},
      {S(releasing), input::Release{0, c1}, "release outside SETTLE (E8)"},
      {S(settled), input::Release{0, c2}, "release for a claim that is not active"},
      // Retake
      {S(none), input::Retake{0, c1, EpisodeId("ep-2")},
       "retake is legal from SETTLE (or ENGAGE after the settle timeout)"},
      {S(engaging), input::Retake{0, c1, EpisodeId("ep-2")},
       "retake is legal from SETTLE (or ENGAGE after the settle timeout)"},
      {S(releasing), input::Retake{0, c1, EpisodeId("ep-2")},
       "retake is legal from SETTLE (or ENGAGE after the settle timeout)"},
      {S(settled), input::Retake{0, c2, EpisodeId("ep-2")}, "retake for a claim that is not active"},
      // LeaseMinted
      {S(running), input::LeaseMinted{0, "L9"}, "no pending lease operation"},
      // Terminate
      {S(none), input::Terminate{0, TerminalOutcome::Success, "x"}, "terminate without an active episode (E12)"},
      {S(terminal), input::Terminate{0, TerminalOutcome::Success, "x"}, "terminate without an active episode (E12)"},
      {S(post_reset), input::Terminate{0, TerminalOutcome::Success, "x"}, "terminate rejected in POST_RESET (E14b)"},
      // JudgmentReceived
      {S(none), input::JudgmentReceived{0, "judge"}, "no episode"},
      // Mark
      {S(none), input::Mark{0, MarkKind::Start}, "mark without an active episode (E12)"},
      {S(terminal), input::Mark{0, MarkKind::EndSuccess}, "mark without an active episode (E12)"},
      // DualWrite, InterventionRejected
      {S(terminal), input::DualWrite{0, 1.0, 5, "trace"}, "dual-write detection without an active episode"},
      {S(none), input::InterventionRejected{0, "agent-chunk", input::ChunkRefused{"x"}},
       "intervention_rejected without an active episode"},
      // PostResetResult
      {S(running), input::PostResetResult{0, true, ""}, "post_reset_result outside POST_RESET"},
      {S(post_window), input::PostResetResult{0, true, ""},
       "post_reset_result illegal while a remote reset window is open (E19b)"},
      // ResetWindowEngage
      {S(none), input::ResetWindowEngage{0, c1}, "reset_window_engage outside a reset phase"},
      {S(running_claim), input::ResetWindowEngage{0, c1}, "reset_window_engage outside a reset phase"},
      {S(resetting), input::ResetWindowEngage{0, c1}, "no open reset window"},
      {S(post_reset), input::ResetWindowEngage{0, c1}, "no open reset window"},
      {S(window_engaged), input::ResetWindowEngage{0, c2}, "reset window already engaged"},
      {S(pre_window), input::ResetWindowEngage{0, c1}, "reset_window_engage without the granted reset claim"},
      {S(pre_window_claimed), input::ResetWindowEngage{0, c2},
       "reset_window_engage without the granted reset claim"},
      // ResetWindowComplete
      {S(none), input::ResetWindowComplete{0, c1, true}, "reset_window_complete outside a reset phase"},
      {S(terminal), input::ResetWindowComplete{0, c1, true}, "reset_window_complete outside a reset phase"},
      {S(resetting), input::ResetWindowComplete{0, c1, true}, "no open reset window"},
      {S(pre_window), input::ResetWindowComplete{0, c1, true},
       "reset_window_complete without the active reset claim"},
      {S(window_engage_in_flight), input::ResetWindowComplete{0, c2, true},
       "reset_window_complete without the active reset claim"},
      {S(window_engage_in_flight), input::ResetWindowComplete{0, c1, true},
       "reset window engage in flight; complete not honorable until it applies"},
      // AgentDenied
      {S(none), input::AgentDenied{0, ""}, "agent_update{DENIED} without an episode"},
      {S(running), input::AgentDenied{0, ""}, "agent_update{DENIED} on a non-agent-invited episode"},
      {S(agent_engaged), input::AgentDenied{0, ""}, "agent task DENIED after the invite closed (E26b)"},
      {S(agent_denied), input::AgentDenied{0, ""}, "agent task DENIED after the invite closed (E26b)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.setup_name) + " / input #" + std::to_string(row.input.index()));
    Harness h;
    row.setup(h);
    EXPECT_EQ(h.rejects(row.input), row.want);
  }
}

#undef S

TEST(GuardTableTest, AcceptedRowsOnTheSameStates) {
  // The counterpart of some rejections above: the state that lets the input through.
  Harness h;
  pre_window(h);
  // A SITE_OPERATOR fits a window that expects a TELEOPERATOR (C6).
  EXPECT_EQ(h.ok(input::ClaimGranted{h.t, claim("c1", "teleop", ActorKind::SiteOperator)}),
            (testing::Lines{"claim GRANTED c1 \"\""}));
  h.ok(input::ResetWindowEngage{h.t, ClaimId("c1")});
  h.mint();
  // After the engage landed, complete is honourable.
  EXPECT_FALSE(h.ok(input::ResetWindowComplete{h.t, ClaimId("c1"), true, Verification::Passed}).empty());
}

// Without an episode these are accepted and, having nothing to act on, do nothing.
TEST(GuardTableTest, AlwaysAcceptedInputsAreIgnoredWithoutAnEpisode) {
  const std::vector<SessionInput> inputs = {
      input::FirstGatedAction{0},     input::ChunkBoundary{0},  input::ClutchChanged{0, true},
      input::ClutchChanged{0, false}, input::VerbOutcome{0},     input::ProxySample{0},
      input::GrantChanges{0},         input::CallerStalled{0},
      input::CallerResumed{0},        input::TimerFired{0, TimerKind::SettleTimeout},
      input::TimerFired{0, TimerKind::ChunkBoundaryWait}, input::TimerFired{0, TimerKind::HeartbeatStale},
      input::TimerFired{0, TimerKind::ResetWindow},       input::TimerFired{0, TimerKind::AgentInvite},
  };
  for (const SessionInput& in : inputs) {
    SCOPED_TRACE(in.index());
    Harness h;
    EXPECT_EQ(h.ok(in), testing::Lines{});
  }
}

}  // namespace
}  // namespace ostrel::fsm
