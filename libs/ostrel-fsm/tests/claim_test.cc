// Claims, the intervention lifecycle and the handoff policies.
#include <gtest/gtest.h>

#include <algorithm>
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

const input::VerbOutcome kHoldOk{100, true, Verb::Hold, std::nullopt};

TEST(InterventionTest, HoldFirstWorkedSequenceEffectByEffect) {
  Harness h;
  h.run();
  h.grant("c1");
  EXPECT_EQ(h.ok(input::Engage{100, ClaimId("c1")}), (Lines{
                                                         "state RUNNING>INTERVENTION \"engage\"",
                                                         "intervention ENGAGE c1",
                                                         "ArmTimer(SettleTimeout@10000000100)",
                                                         "InvokeVerb(HOLD)",
                                                     }));
  EXPECT_EQ(h.fsm.handoff_stage, HandoffStage::AwaitingHold);
  EXPECT_EQ(h.ok(kHoldOk), (Lines{"MintLeaseToken(EngageHandoff L0>teleop)"}));
  EXPECT_EQ(h.mint(), (Lines{
                          "lease HANDED_OFF L1@teleop \"from L0\"",
                          "CancelTimer(SettleTimeout)",
                          "intervention SETTLE c1",
                          "gate PASSTHROUGH>INTERVENTION \"engage\"",
                          "SetGateMode(INTERVENTION)",
                      }));
  EXPECT_EQ(h.ep().phase, Phase::intervention(SubPhase::Settle));
  EXPECT_EQ(h.fsm.handoff_stage, HandoffStage::Idle);
  EXPECT_EQ(h.ok(input::Release{100, ClaimId("c1")}), (Lines{
                                                          "intervention RELEASE c1",
                                                          "RePrime",
                                                          "MintLeaseToken(ReleaseHandback L1>customer-loop)",
                                                      }));
  EXPECT_EQ(h.ep().phase, Phase::intervention(SubPhase::Release));
  EXPECT_EQ(h.mint(), (Lines{
                          "lease HANDED_OFF L2@customer-loop \"from L1\"",
                          "gate INTERVENTION>PASSTHROUGH \"release\"",
                          "SetGateMode(PASSTHROUGH)",
                          "state INTERVENTION>RUNNING \"release\"",
                          "claim RELEASED c1 \"release\"",
                      }));
  EXPECT_FALSE(h.fsm.claim.has_value());
  EXPECT_EQ(h.fsm.lease.lease->holder, "customer-loop");
}

TEST(InterventionTest, EachHandoffPolicyEngagesAndLands) {
  struct Case {
    const char* name;
    HandoffKind kind;
    std::int64_t param;
    bool contains_delta;
    Lines engage_tail;  // after the transition, the ENGAGE event and the settle timer
    HandoffStage stage;
    SessionInput completer;  // nullopt-like: Start{} means "already minted"
    Lines completer_lines;
  };
  const std::vector<Case> cases = {
      {"Immediate hands over at once", HandoffKind::Immediate, 250'000'000, false,
       {"MintLeaseToken(EngageHandoff L0>teleop)"}, HandoffStage::Minted, input::Start{}, {}},
      {"Immediate with a delta space holds first", HandoffKind::Immediate, 250'000'000, true, {"InvokeVerb(HOLD)"},
       HandoffStage::AwaitingHold, kHoldOk, {"MintLeaseToken(EngageHandoff L0>teleop)"}},
      {"HoldFirst", HandoffKind::HoldFirst, 0, false, {"InvokeVerb(HOLD)"}, HandoffStage::AwaitingHold, kHoldOk,
       {"MintLeaseToken(EngageHandoff L0>teleop)"}},
      {"ChunkBoundary with max_wait_ns: the boundary cancels the wait", HandoffKind::ChunkBoundary, 5'000'000,
       false, {"ArmTimer(ChunkBoundaryWait@5000100)"}, HandoffStage::AwaitingBoundary, input::ChunkBoundary{100},
       {"CancelTimer(ChunkBoundaryWait)", "MintLeaseToken(EngageHandoff L0>teleop)"}},
      {"ChunkBoundary with max_wait_ns: the wait expires", HandoffKind::ChunkBoundary, 5'000'000, false,
       {"ArmTimer(ChunkBoundaryWait@5000100)"}, HandoffStage::AwaitingBoundary,
       input::TimerFired{5'000'100, TimerKind::ChunkBoundaryWait}, {"MintLeaseToken(EngageHandoff L0>teleop)"}},
      {"ChunkBoundary without max_wait_ns waits for the boundary alone", HandoffKind::ChunkBoundary, 0, false, {},
       HandoffStage::AwaitingBoundary, input::ChunkBoundary{100},
       {"CancelTimer(ChunkBoundaryWait)", "MintLeaseToken(EngageHandoff L0>teleop)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig cfg = SessionConfig::minimal("customer-loop", c.kind, c.param, v0::LEASE_ENFORCEMENT_ADVISORY);
    cfg.contains_delta = c.contains_delta;
    Harness h(cfg);
    h.run();
    h.grant("c1");
    Lines want = {"state RUNNING>INTERVENTION \"engage\"", "intervention ENGAGE c1",
                  "ArmTimer(SettleTimeout@10000000100)"};
    want.insert(want.end(), c.engage_tail.begin(), c.engage_tail.end());
    EXPECT_EQ(h.ok(input::Engage{100, ClaimId("c1")}), want);
    EXPECT_EQ(h.fsm.handoff_stage, c.stage);
    if (c.stage != HandoffStage::Minted) {
      // Nothing but the completer moves the engage on.
      EXPECT_EQ(h.ok(input::FirstGatedAction{100}), Lines{});
      EXPECT_EQ(h.ok(c.completer), c.completer_lines);
    }
    EXPECT_EQ(h.fsm.handoff_stage, HandoffStage::Minted);
    const Lines landed = h.mint();
    EXPECT_EQ(landed.front(), "lease HANDED_OFF L1@teleop \"from L0\"");
    EXPECT_EQ(h.ep().phase, Phase::intervention(SubPhase::Settle));
    EXPECT_EQ(h.fsm.gate_mode, GateMode::Intervention);
    // A boundary after the engage landed changes nothing.
    EXPECT_EQ(h.ok(input::ChunkBoundary{100}), Lines{});
  }
}

TEST(InterventionTest, FailedHoldKeepsTheEngageUntilTheSettleTimeoutAllowsARetake) {
  Harness h;
  h.run();
  h.grant("c1");
  h.ok(input::Engage{100, ClaimId("c1")});
  EXPECT_EQ(h.ok(input::VerbOutcome{100, false, Verb::Hold, std::nullopt}),
            (Lines{"fault ADAPTER_ERROR engage \"hold failed during HOLD_FIRST engage; writers remain stopped\""}));
  EXPECT_EQ(h.ok(input::VerbOutcome{100, false, Verb::Hold, v0::FAULT_KIND_HARDWARE_FAULT}),
            (Lines{"fault HARDWARE_FAULT engage \"hold failed during HOLD_FIRST engage; writers remain stopped\""}));
  EXPECT_EQ(h.fsm.handoff_stage, HandoffStage::AwaitingHold);
  EXPECT_FALSE(h.fsm.pending_lease_op.has_value());
  EXPECT_EQ(h.fsm.lease.lease->holder, "customer-loop");
  EXPECT_EQ(h.rejects(input::Retake{100, ClaimId("c1"), EpisodeId("ep-2")}),
            "retake is legal from SETTLE (or ENGAGE after the settle timeout)");
  EXPECT_EQ(h.ok(input::TimerFired{10'000'000'100, TimerKind::SettleTimeout}), Lines{});
  EXPECT_TRUE(h.fsm.settle_elapsed);
  EXPECT_EQ(h.ok(input::Retake{100, ClaimId("c1"), EpisodeId("ep-2"), ActorKind::Agent}),
            (Lines{
                "intervention RETAKE c1",
                "state INTERVENTION>TERMINAL \"retake\" ABORTED_RETAKE",
                "CancelTimer(SettleTimeout)",
                "CancelTimer(ChunkBoundaryWait)",
                "CancelTimer(ResetWindow)",
                "CancelTimer(AgentInvite)",
                "OpenSuccessor(ep-1>ep-2 c1 blocking)",
            }));
  EXPECT_EQ(h.fsm.handoff_stage, HandoffStage::Idle);
  EXPECT_FALSE(h.fsm.settle_elapsed);
}

TEST(InterventionTest, SettleTimeoutOutsideEngageDoesNotLicenseALaterRetake) {
  Harness h;
  h.run();
  h.grant("c1");
  // A timer left over from an earlier intervention fires while RUNNING.
  EXPECT_EQ(h.ok(input::TimerFired{100, TimerKind::SettleTimeout}), Lines{});
  EXPECT_FALSE(h.fsm.settle_elapsed);
  h.ok(input::Engage{100, ClaimId("c1")});
  EXPECT_EQ(h.rejects(input::Retake{100, ClaimId("c1"), EpisodeId("ep-2")}),
            "retake is legal from SETTLE (or ENGAGE after the settle timeout)");
}

TEST(InterventionTest, RetakeOpensABornClaimedSuccessorUnderTheHeldClaim) {
  Harness h;
  h.run();
  h.settle("c1");
  EXPECT_EQ(h.ok(input::Retake{100, ClaimId("c1"), EpisodeId("ep-2"), ActorKind::SiteOperator}),
            (Lines{
                "intervention RETAKE c1",
                "state INTERVENTION>TERMINAL \"retake\" ABORTED_RETAKE",
                "CancelTimer(SettleTimeout)",
                "CancelTimer(ChunkBoundaryWait)",
                "CancelTimer(ResetWindow)",
                "CancelTimer(AgentInvite)",
                "OpenSuccessor(ep-1>ep-2 c1 optimistic)",
            }));
  // The claim, the lease and the gate mode carry over.
  ASSERT_TRUE(h.fsm.claim.has_value());
  EXPECT_EQ(h.fsm.gate_mode, GateMode::Intervention);
  EXPECT_EQ(h.ep().phase, Phase::terminal(TerminalOutcome::AbortedRetake));

  input::OpenEpisode successor{100, EpisodeId("ep-2"), EpisodeId("ep-1"), true, true};
  successor.pre_reset_window = ResetWindowSpec{"tidy", 1000, ActorKind::Teleoperator};
  // No window (the claim is held) and no acquire (the intervenor holds the lease).
  EXPECT_EQ(h.ok(successor), (Lines{"state UNSPECIFIED>RESETTING \"open\""}));
  EXPECT_TRUE(h.ep().born_claimed);
  EXPECT_EQ(h.ep().parent_episode_id, EpisodeId("ep-1"));
  EXPECT_FALSE(h.ep().reset_window.has_value());
  EXPECT_EQ(h.ok(input::ResetResult{100, true, Verification::Absent}),
            (Lines{"state RESETTING>READY \"optimistic entry\""}));
  h.ok(input::FirstGatedAction{100});
  // The intervenor engages its successor with the same claim; the handoff
  // goes from its own lease to itself and the gate is already INTERVENTION.
  h.ok(input::Engage{100, ClaimId("c1")});
  EXPECT_EQ(h.ok(kHoldOk), (Lines{"MintLeaseToken(EngageHandoff L1>teleop)"}));
  EXPECT_EQ(h.mint(), (Lines{"lease HANDED_OFF L2@teleop \"from L1\"", "CancelTimer(SettleTimeout)",
                             "intervention SETTLE c1"}));
}

TEST(InterventionTest, ClutchClaimsEngageAndReleaseThemselves) {
  Harness h;
  h.run();
  EXPECT_EQ(h.ok(input::ClutchChanged{100, true}), (Lines{
                                                       "claim REQUESTED clutch-1 \"self-initiated (clutch)\"",
                                                       "claim GRANTED clutch-1 \"self-initiated (clutch)\"",
                                                       "state RUNNING>INTERVENTION \"engage\"",
                                                       "intervention ENGAGE clutch-1",
                                                       "ArmTimer(SettleTimeout@10000000100)",
                                                       "InvokeVerb(HOLD)",
                                                   }));
  const ActiveClaim& c = *h.fsm.claim;
  EXPECT_EQ(c.source_name, "custom");
  EXPECT_TRUE(c.self_initiated);
  EXPECT_EQ(c.actor->kind, ActorKind::SiteOperator);
  const types::ProvenanceTag tag = c.provenance();
  EXPECT_EQ(tag.provenance.display(), "custom:custom");
  EXPECT_TRUE(tag.bypass_approval);
  // Engaging again, or disengaging before SETTLE, is ignored.
  EXPECT_EQ(h.ok(input::ClutchChanged{100, true}), Lines{});
  EXPECT_EQ(h.ok(input::ClutchChanged{100, false}), Lines{});
  h.ok(kHoldOk);
  h.mint();
  EXPECT_EQ(h.ok(input::ClutchChanged{100, false}), (Lines{
                                                        "intervention RELEASE clutch-1",
                                                        "RePrime",
                                                        "MintLeaseToken(ReleaseHandback L1>customer-loop)",
                                                    }));
}

TEST(InterventionTest, ClutchDisengageDoesNotReleaseARemoteClaim) {
  Harness h;
  h.run();
  h.settle("c1");
  EXPECT_EQ(h.ok(input::ClutchChanged{100, false}), Lines{});
  EXPECT_EQ(h.ok(input::ClutchChanged{100, true}), Lines{});
  EXPECT_EQ(h.fsm.clutch_counter, 0u);
}

input::OpenEpisode agent_episode(const char* id) {
  input::OpenEpisode in{100, EpisodeId(id)};
  in.agent_invite = AgentInvite{"stack the cups", 60'000'000'000};
  return in;
}

TEST(InterventionTest, AgentInvitedEpisodesRefuseOtherActorsButCountClutchIds) {
  Harness h;
  EXPECT_EQ(h.ok(agent_episode("ep-1")), (Lines{
                                             "state UNSPECIFIED>RESETTING \"open\"",
                                             "agent_invite \"stack the cups\" 60000000000",
                                             "ArmTimer(AgentInvite@60000000100)",
                                             "MintLeaseToken(InitialAcquire ->customer-loop)",
                                             // The agent no-op condition turned on.
                                             "SetGateMode(PASSTHROUGH agent)",
                                         }));
  h.mint();
  h.ok(input::ResetResult{100, true, Verification::Passed});
  h.ok(input::Start{100});
  const std::string c8 = "\"agent-invited episode admits ACTOR_KIND_AGENT only (C8)\"";
  EXPECT_EQ(h.ok(input::ClaimGranted{100, claim("t1", "teleop", ActorKind::Teleoperator)}),
            (Lines{"claim DENIED t1 " + c8}));
  EXPECT_EQ(h.ok(input::ClutchChanged{100, true}), (Lines{"claim DENIED clutch-1 " + c8}));
  EXPECT_EQ(h.ok(input::ClutchChanged{100, true}), (Lines{"claim DENIED clutch-2 " + c8}));
  EXPECT_FALSE(h.fsm.claim.has_value());
  EXPECT_EQ(h.ok(input::ClaimGranted{100, claim("a1", "agent", ActorKind::Agent)}),
            (Lines{"claim GRANTED a1 \"\""}));
  // The agent's engage closes the invite.
  EXPECT_EQ(h.ok(input::Engage{100, ClaimId("a1")}), (Lines{
                                                         "state RUNNING>INTERVENTION \"engage\"",
                                                         "intervention ENGAGE a1",
                                                         "CancelTimer(AgentInvite)",
                                                         "ArmTimer(SettleTimeout@10000000100)",
                                                         "InvokeVerb(HOLD)",
                                                     }));
  EXPECT_TRUE(h.ep().agent_engaged);
  h.ok(input::Estop{100});
  h.open("ep-2");
  h.ok(input::ResetResult{100, true, Verification::Passed});
  h.ok(input::Start{100});
  // The refused clutch claims used up their numbers.
  const Lines clutch = h.ok(input::ClutchChanged{100, true});
  EXPECT_EQ(Lines(clutch.begin(), clutch.begin() + std::min<std::size_t>(2, clutch.size())),
            (Lines{"claim REQUESTED clutch-3 \"self-initiated (clutch)\"",
                   "claim GRANTED clutch-3 \"self-initiated (clutch)\""}));
}

TEST(InterventionTest, CallerStallSwitchesToBypassAndBackOnlyWhileClaimed) {
  Harness h;
  h.run();
  EXPECT_EQ(h.ok(input::CallerStalled{100}), Lines{});
  h.settle("c1");
  EXPECT_EQ(h.ok(input::CallerStalled{100}), (Lines{"gate INTERVENTION>BYPASS \"caller loop stalled while claimed\"",
                                                     "SetGateMode(BYPASS)"}));
  EXPECT_EQ(h.ok(input::CallerStalled{100}), Lines{});
  EXPECT_EQ(h.ok(input::CallerResumed{100}),
            (Lines{"gate BYPASS>INTERVENTION \"caller ticks resumed\"", "SetGateMode(INTERVENTION)"}));
  EXPECT_EQ(h.ok(input::CallerResumed{100}), Lines{});
}

TEST(InterventionTest, ReleaseFromBypassHandsBackToPassthrough) {
  Harness h;
  h.run();
  h.settle("c1");
  h.ok(input::CallerStalled{100});
  h.ok(input::Release{100, ClaimId("c1")});
  EXPECT_EQ(h.mint()[1], "gate BYPASS>PASSTHROUGH \"release\"");
}

TEST(InterventionTest, ClaimRequestAndReleaseOutsideAnIntervention) {
  Harness h;
  h.run();
  EXPECT_EQ(h.ok(input::ClaimRequest{100, claim("c1", "teleop", ActorKind::Teleoperator)}),
            (Lines{"claim REQUESTED c1 \"\""}));
  EXPECT_FALSE(h.fsm.claim.has_value());
  h.grant("c1");
  EXPECT_EQ(h.ok(input::ClaimRelease{100, ClaimId("c1")}), (Lines{"claim RELEASED c1 \"\""}));
  EXPECT_FALSE(h.fsm.claim.has_value());
  EXPECT_EQ(h.fsm.lease.lease->holder, "customer-loop");
}

TEST(InterventionTest, VerbOutcomesOutsideAHoldFirstEngage) {
  Harness h;
  // Without an episode the event carries an empty episode id.
  const std::vector<Effect> fx = h.ok_raw(input::VerbOutcome{7, false, Verb::Send, v0::FAULT_KIND_LEASE_DENIED});
  ASSERT_EQ(fx.size(), 1u);
  const v0::EpisodeEvent& ev = std::get<effect::EmitEvent>(fx[0]).event;
  EXPECT_EQ(ev.episode_id(), "");
  EXPECT_EQ(ev.t_ns(), 7);
  EXPECT_EQ(testing::describe(fx[0]), "fault LEASE_DENIED verb \"send from non-holder; pause signal\"");
  EXPECT_EQ(h.ok(input::VerbOutcome{7, false, Verb::Home, v0::FAULT_KIND_ADAPTER_ERROR}), Lines{});
  EXPECT_EQ(h.ok(input::VerbOutcome{7, true, Verb::Hold}), Lines{});
}

TEST(InterventionTest, MintedTokenOfAClosedRunIsRejected) {
  Harness h;
  h.run();
  h.grant("c1");
  SessionConfig immediate = SessionConfig::minimal("customer-loop", HandoffKind::Immediate, 0,
                                                   v0::LEASE_ENFORCEMENT_ENFORCED);
  h.cfg = immediate;
  h.ok(input::Engage{100, ClaimId("c1")});
  ASSERT_TRUE(h.fsm.pending_lease_op.has_value());
  h.ok(input::Terminate{100, TerminalOutcome::Failure, "operator"});
  EXPECT_FALSE(h.fsm.pending_lease_op.has_value());
  EXPECT_EQ(h.rejects(input::LeaseMinted{100, "L9"}), "no pending lease operation");
}

}  // namespace
}  // namespace ostrel::fsm
