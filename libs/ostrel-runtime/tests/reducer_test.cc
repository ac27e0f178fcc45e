// The reducer driven synchronously on the test's thread: effects, timers,
// the three event sinks, acknowledgement groups, side streams and
// finalisation.
#include "ostrel/runtime/reducer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mcap_read.h"
#include "ostrel/sidecar/mcaprec.h"
#include "ostrel/types/json.h"
#include "ostrel/testing/rig.h"

namespace ostrel::runtime::testing {
namespace {

using fsm::GateMode;
using fsm::PhaseKind;
using fsm::TerminalOutcome;
using fsm::TimerKind;
using Strings = std::vector<std::string>;

std::optional<v0::Sidecar> read_sidecar(const std::filesystem::path& path) {
  auto sidecar = types::message_from_json<v0::Sidecar>(read_file(path));
  if (!sidecar) {
    ADD_FAILURE() << path << ": " << sidecar.error().message();
    return std::nullopt;
  }
  return std::move(*sidecar);
}

// Brings the rig's episode `id` to RUNNING.
void open_to_running(Rig& rig, const char* id) {
  rig.inject(in::open(id, rig.now()));
  rig.inject(in::reset_ok(rig.now()));
  rig.inject(in::first_tick(rig.now()));
  ASSERT_TRUE(rig.mirror->read().phase_is(PhaseKind::Running));
}

const gate::GatePlan& plan(const Rig& rig) { return *rig.gate->plan(); }

// The whole HoldFirst intervention of the state machine's worked sequence,
// then a terminate: plans, verbs, timers, mirror, acks and the files.
TEST(ReducerTest, HoldFirstInterventionThroughFinalisation) {
  Rig rig;
  rig.task->set("stack the blocks");
  open_to_running(rig, "ep-1");
  EXPECT_TRUE(rig.reducer->record_open_for_testing());
  EXPECT_TRUE(rig.reducer->mcap_open_for_testing());
  EXPECT_EQ(rig.reducer->claim_generation_for_testing(), 0u);

  // GRANT directive: ClaimGranted and Engage in one group of two.
  auto group = AckGroup::create("dir-1", 2);
  rig.inject(in::grant("c-1", rig.now()), group);
  EXPECT_TRUE(rig.plane->acks().empty());  // not before the last input of the group
  rig.inject(in::engage("c-1", rig.now()), group);
  ASSERT_EQ(rig.plane->acks().size(), 1u);
  EXPECT_TRUE(rig.plane->acks()[0].accepted());
  EXPECT_EQ(rig.plane->acks()[0].directive_id(), "dir-1");
  EXPECT_TRUE(std::holds_alternative<v0::GateClientMessage>(rig.plane->sent().back()) &&
              std::get<v0::GateClientMessage>(rig.plane->sent().back()).has_ack());

  // Engage under HoldFirst: the hold is invoked on the verb thread and the
  // settle timer is armed; no lease moves yet.
  ASSERT_EQ(rig.reducer->timers_for_testing().size(), 1u);
  EXPECT_EQ(rig.reducer->timers_for_testing()[0].first, TimerKind::SettleTimeout);
  ASSERT_TRUE(rig.journal.wait_for_count(1, kWait));
  EXPECT_EQ(rig.journal.verbs(), Strings{"hold"});
  EXPECT_TRUE(std::holds_alternative<gate::PassthroughPlan>(plan(rig)));
  Status s = rig.mirror->read();
  EXPECT_TRUE(s.phase_is(PhaseKind::Intervention));
  EXPECT_EQ(s.phase_detail, static_cast<std::uint8_t>(fsm::SubPhase::Engage));
  EXPECT_TRUE(s.claim_held);
  EXPECT_EQ(s.claim_generation, 1u);

  // The hold's outcome lands the handoff: SETTLE, intervention plan with the
  // claim's provenance and no blend (not an Immediate handoff).
  ASSERT_TRUE(rig.outcome());
  const auto* intervention = std::get_if<gate::InterventionPlan>(&plan(rig));
  ASSERT_NE(intervention, nullptr);
  const fsm::ActiveClaim claim = in::claim("c-1");
  EXPECT_EQ(intervention->provenance, types::ProvenanceTag::of_claim(claim.actor, claim.source_name, false));
  EXPECT_EQ(intervention->schedule, gate::BlendSchedule::none());
  EXPECT_TRUE(rig.reducer->timers_for_testing().empty());  // settle timer cancelled
  s = rig.mirror->read();
  EXPECT_EQ(s.phase_detail, static_cast<std::uint8_t>(fsm::SubPhase::Settle));
  EXPECT_EQ(s.gate_mode, static_cast<std::uint8_t>(GateMode::Intervention));
  ASSERT_TRUE(s.active_provenance.has_value());
  EXPECT_EQ(*s.active_provenance, intervention->provenance);
  EXPECT_EQ(s.claim_generation, 1u);  // same claim, same generation

  // Release hands back: passthrough plan, claim gone, generation moves once.
  rig.inject(in::release("c-1", rig.now()));
  EXPECT_TRUE(std::holds_alternative<gate::PassthroughPlan>(plan(rig)));
  s = rig.mirror->read();
  EXPECT_TRUE(s.phase_is(PhaseKind::Running));
  EXPECT_FALSE(s.claim_held);
  EXPECT_FALSE(s.active_provenance.has_value());
  EXPECT_EQ(s.claim_generation, 2u);

  const std::int64_t t_end = rig.now();
  rig.inject(in::terminate(TerminalOutcome::Success, t_end));
  s = rig.mirror->read();
  EXPECT_TRUE(s.phase_is(PhaseKind::Terminal));
  EXPECT_EQ(s.terminal_outcome, static_cast<std::uint8_t>(TerminalOutcome::Success));
  EXPECT_FALSE(rig.reducer->record_open_for_testing());
  EXPECT_FALSE(rig.reducer->mcap_open_for_testing());

  // The one event stream, in emission order, identical in all three sinks.
  const Strings expected = {
      "state RESETTING open",  "lease",     "reset_verification", "state READY reset verified",
      "state RUNNING first gated action", "claim", "state INTERVENTION engage",
      "intervention",          "lease",     "intervention",
      "gate INTERVENTION engage", "intervention", "lease",
      "gate PASSTHROUGH release", "state RUNNING release", "claim",
      "state TERMINAL done",
  };
  const auto client_events = rig.plane->events();
  EXPECT_EQ(summaries(client_events), expected);

  auto sidecar = read_sidecar(rig.file("ep-1.sidecar.json"));
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(sidecar->episode_id(), "ep-1");
  EXPECT_EQ(sidecar->task(), "stack the blocks");
  EXPECT_EQ(sidecar->project(), "proj");
  EXPECT_EQ(sidecar->outcome(), v0::TERMINAL_OUTCOME_SUCCESS);
  EXPECT_EQ(sidecar->recording_mode(), v0::RECORDING_MODE_LOCAL);
  EXPECT_EQ(sidecar->robot_description_digest(), "fnv1a:0123456789abcdef");
  EXPECT_EQ(sidecar->t_start_unix_ns(), kStartNs + kUnixOffsetNs);
  ASSERT_EQ(sidecar->events_size(), static_cast<int>(client_events.size()));
  for (int i = 0; i < sidecar->events_size(); ++i) {
    EXPECT_EQ(sidecar->events(i).SerializeAsString(), client_events[i].SerializeAsString()) << i;
  }
  EXPECT_EQ(sidecar->interventions_size(), 1);

  const McapFile mcap = read_mcap(rig.file("ep-1.mcap"));
  EXPECT_TRUE(mcap.complete);
  const auto mcap_events = mcap.decode<v0::EpisodeEvent>(sidecar::kEventsTopic);
  ASSERT_EQ(mcap_events.size(), client_events.size());
  for (std::size_t i = 0; i < mcap_events.size(); ++i) {
    EXPECT_EQ(mcap_events[i].SerializeAsString(), client_events[i].SerializeAsString()) << i;
  }

  const std::string manifest = read_file(rig.file("manifest.jsonl"));
  EXPECT_NE(manifest.find("\"episodeId\":\"ep-1\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"outcome\":\"TERMINAL_OUTCOME_SUCCESS\""), std::string::npos) << manifest;
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 1);
}


// Engage under each handoff policy: what completes the handoff, which verbs
// run, and the blend the intervention plan carries.
TEST(ReducerTest, EngageUnderEachHandoffPolicy) {
  struct Case {
    const char* name;
    fsm::HandoffKind kind;
    std::int64_t param;
    Strings verbs;
    // Lands the handoff once the engage was stepped.
    std::function<void(Rig&)> complete;
    bool blends;
  };
  const Case cases[] = {
      {"hold first", fsm::HandoffKind::HoldFirst, 0, {"hold"}, [](Rig& r) { ASSERT_TRUE(r.outcome()); }, false},
      {"immediate with a blend", fsm::HandoffKind::Immediate, 100'000'000, {}, [](Rig&) {}, true},
      {"immediate without a blend", fsm::HandoffKind::Immediate, 0, {}, [](Rig&) {}, false},
      {"chunk boundary reached", fsm::HandoffKind::ChunkBoundary, 0, {},
       [](Rig& r) { r.inject(fsm::input::ChunkBoundary{.t_ns = r.now()}); }, false},
      {"chunk boundary timer", fsm::HandoffKind::ChunkBoundary, 3'000'000'000, {},
       [](Rig& r) {
         ASSERT_EQ(r.reducer->timers_for_testing().size(), 2u);  // settle and boundary wait
         r.advance(3'000'000'000);
         ASSERT_TRUE(r.reducer->begin_turn().has_value());
         r.settle();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.handoff = c.kind, .handoff_param = c.param});
    open_to_running(rig, "ep-1");
    rig.inject(in::grant("c-1", rig.now()));
    rig.inject(in::engage("c-1", rig.now()));
    c.complete(rig);
    const std::int64_t applied = rig.now();
    ASSERT_TRUE(rig.mirror->read().phase_is(PhaseKind::Intervention));
    EXPECT_EQ(rig.mirror->read().phase_detail, static_cast<std::uint8_t>(fsm::SubPhase::Settle));
    const auto* intervention = std::get_if<gate::InterventionPlan>(&plan(rig));
    ASSERT_NE(intervention, nullptr);
    EXPECT_EQ(intervention->schedule, c.blends ? gate::BlendSchedule::cross_fade(applied, c.param,
                                                                                  types::Interpolation::Linear)
                                               : gate::BlendSchedule::none());
    rig.verbs->stop();
    rig.verbs->join();
    EXPECT_EQ(rig.journal.verbs(), c.verbs);
  }
}

// BYPASS and RESET plans carry the active claim's provenance; leaving them
// restores the intervention and passthrough plans.
TEST(ReducerTest, BypassAndResetPlansCarryTheClaimsProvenance) {
  const fsm::ActiveClaim claim = in::claim("c-1");
  const types::ProvenanceTag tag = types::ProvenanceTag::of_claim(claim.actor, claim.source_name, false);
  {
    SCOPED_TRACE("bypass");
    Rig rig({.handoff = fsm::HandoffKind::Immediate});
    open_to_running(rig, "ep-1");
    rig.inject(in::grant("c-1", rig.now()));
    rig.inject(in::engage("c-1", rig.now()));
    rig.inject(fsm::input::CallerStalled{.t_ns = rig.now()});
    ASSERT_TRUE(std::holds_alternative<gate::BypassPlan>(plan(rig)));
    EXPECT_EQ(std::get<gate::BypassPlan>(plan(rig)).provenance, tag);
    rig.inject(fsm::input::CallerResumed{.t_ns = rig.now()});
    EXPECT_TRUE(std::holds_alternative<gate::InterventionPlan>(plan(rig)));
  }
  {
    SCOPED_TRACE("reset window");
    Rig rig;
    fsm::input::OpenEpisode open = in::open("ep-1", rig.now());
    open.pre_reset_window = fsm::ResetWindowSpec{"reset the scene", 60'000'000'000, fsm::ActorKind::Teleoperator};
    rig.inject(open);
    rig.inject(in::grant("c-1", rig.now()));
    rig.inject(fsm::input::ResetWindowEngage{.t_ns = rig.now(), .claim_id = types::ClaimId("c-1")});
    ASSERT_TRUE(std::holds_alternative<gate::ResetPlan>(plan(rig)));
    EXPECT_EQ(std::get<gate::ResetPlan>(plan(rig)).provenance, tag);
    rig.inject(fsm::input::ResetWindowComplete{.t_ns = rig.now(),
                                               .claim_id = types::ClaimId("c-1"),
                                               .ok = true,
                                               .verification = fsm::Verification::Passed});
    EXPECT_TRUE(std::holds_alternative<gate::PassthroughPlan>(plan(rig)));
    EXPECT_TRUE(rig.mirror->read().phase_is(PhaseKind::Ready));
  }
}

// MarkResetUnverified and MarkPostResetFailed reach the episode's record.
TEST(ReducerTest, RecordingFlagsFollowTheEffects) {
  {
    SCOPED_TRACE("reset unverified");
    Rig rig;
    fsm::input::OpenEpisode open = in::open("ep-1", rig.now());
    open.optimistic_verification = true;
    rig.inject(open);
    rig.inject(fsm::input::ResetResult{.t_ns = rig.now(), .ok = true, .verification = fsm::Verification::Absent});
    rig.inject(fsm::input::ResetVerification{.t_ns = rig.now(), .verified = false, .invalidated_async = false});
    rig.inject(in::terminate(TerminalOutcome::Success, rig.now()));
    auto sidecar = read_sidecar(rig.file("ep-1.sidecar.json"));
    ASSERT_TRUE(sidecar.has_value());
    EXPECT_TRUE(sidecar->reset_unverified());
    EXPECT_FALSE(sidecar->post_reset_failed());
  }
  {
    SCOPED_TRACE("post-reset failed");
    Rig rig;
    fsm::input::OpenEpisode open = in::open("ep-1", rig.now());
    open.post_reset_phases = true;
    rig.inject(open);
    rig.inject(in::reset_ok(rig.now()));
    rig.inject(in::first_tick(rig.now()));
    rig.inject(in::terminate(TerminalOutcome::Success, rig.now()));
    const Status s = rig.mirror->read();
    EXPECT_TRUE(s.phase_is(PhaseKind::PostReset));
    EXPECT_EQ(s.pinned_outcome, static_cast<std::uint8_t>(TerminalOutcome::Success));
    EXPECT_TRUE(rig.reducer->record_open_for_testing());
    rig.inject(fsm::input::PostResetResult{.t_ns = rig.now(), .ok = false, .detail = "spilled"});
    EXPECT_TRUE(rig.mirror->read().post_reset_failed);
    auto sidecar = read_sidecar(rig.file("ep-1.sidecar.json"));
    ASSERT_TRUE(sidecar.has_value());
    EXPECT_TRUE(sidecar->post_reset_declared());
    EXPECT_TRUE(sidecar->post_reset_failed());
    EXPECT_EQ(sidecar->outcome(), v0::TERMINAL_OUTCOME_SUCCESS);  // the pinned outcome stands
  }
}

// Timers fire in deadline order (not arming order), each with its deadline
// as t_ns, on the first turn at or after it; re-arming keeps one per kind.
TEST(ReducerTest, TimersFireInDeadlineOrderWithTheirDeadlines) {
  Rig rig({.handoff = fsm::HandoffKind::ChunkBoundary, .handoff_param = 3'000'000'000});
  open_to_running(rig, "ep-1");
  const std::int64_t t0 = rig.now();
  rig.inject(in::grant("c-1", t0));
  rig.inject(in::engage("c-1", t0));  // settle t0+10s, boundary wait t0+3s
  rig.inject(fsm::input::PlaneDisconnected{.t_ns = t0 - 1'000'000'000});
  rig.inject(fsm::input::PlaneDisconnected{.t_ns = t0});  // heartbeat re-armed: t0+2s
  const std::vector<Timer> armed = {{TimerKind::SettleTimeout, t0 + 10'000'000'000},
                                    {TimerKind::ChunkBoundaryWait, t0 + 3'000'000'000},
                                    {TimerKind::HeartbeatStale, t0 + 2'000'000'000}};
  EXPECT_EQ(rig.reducer->timers_for_testing(), armed);
  EXPECT_EQ(rig.reducer->wait_budget(t0), Reducer::kMaxWait);
  EXPECT_EQ(rig.reducer->wait_budget(t0 + 1'990'000'000), std::chrono::milliseconds(10));
  EXPECT_EQ(rig.reducer->wait_budget(t0 + 2'500'000'000), std::chrono::nanoseconds(0));
  rig.plane->clear();

  // A turn long after all three deadlines.
  rig.advance(20'000'000'000);
  ASSERT_TRUE(rig.reducer->begin_turn().has_value());
  rig.settle();
  EXPECT_TRUE(rig.reducer->timers_for_testing().empty());
  const auto events = rig.plane->events();
  ASSERT_GE(events.size(), 2u);
  // HeartbeatStale first (a tripwire event stamped with its deadline), then
  // the boundary wait, whose handoff lands when the minted token comes back.
  EXPECT_EQ(summary(events[0]), "tripwire");
  EXPECT_EQ(events[0].t_ns(), t0 + 2'000'000'000);
  EXPECT_EQ(summaries(events), (Strings{"tripwire", "lease", "intervention", "gate INTERVENTION engage"}));
  // The settle timer fired after the boundary wait but before the token came
  // back, so the landed handoff cleared what it set.
  EXPECT_FALSE(rig.reducer->fsm_for_testing().settle_elapsed);
  ASSERT_TRUE(rig.journal.wait_for_count(1, kWait));
  EXPECT_EQ(rig.journal.verbs(), Strings{"hold"});  // the partition's hold
}

// An agent-invited episode: the agent plan while the invite is open, and the
// invite timer ending the episode at its deadline.
TEST(ReducerTest, AgentInvitePlanAndTimeout) {
  Rig rig;
  fsm::input::OpenEpisode open = in::open("ep-1", rig.now());
  open.agent_invite = fsm::AgentInvite{"fold the towel", 50'000'000};
  const std::int64_t deadline = rig.now() + 50'000'000;
  rig.inject(open);
  EXPECT_TRUE(std::holds_alternative<gate::AgentEpisodePlan>(plan(rig)));
  EXPECT_TRUE(rig.mirror->read().agent_invited);
  rig.inject(in::reset_ok(rig.now()));
  EXPECT_EQ(rig.reducer->wait_budget(rig.now()), Reducer::kMaxWait);

  rig.advance(1'000'000'000);
  ASSERT_TRUE(rig.reducer->begin_turn().has_value());
  const Status s = rig.mirror->read();
  EXPECT_TRUE(s.phase_is(PhaseKind::Terminal));
  EXPECT_EQ(s.terminal_outcome, static_cast<std::uint8_t>(TerminalOutcome::Abort));
  EXPECT_TRUE(s.invite_closed);
  const auto events = rig.plane->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(summary(events.back()), "state TERMINAL no agent engaged");
  EXPECT_EQ(events.back().t_ns(), deadline);
  EXPECT_TRUE(std::holds_alternative<gate::PassthroughPlan>(plan(rig)));
  auto sidecar = read_sidecar(rig.file("ep-1.sidecar.json"));
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(sidecar->outcome(), v0::TERMINAL_OUTCOME_ABORT);
}

// Two timers due in one turn, the first of which ends the episode and so
// cancels the second: the run ends once, and the reset window of the ended
// episode does not time out afterwards.
TEST(ReducerTest, ATimerCancelledByAnEarlierFiringDoesNotFire) {
  Rig rig;
  fsm::input::OpenEpisode open = in::open("ep-1", rig.now());
  open.agent_invite = fsm::AgentInvite{"sort", 50'000'000};
  open.pre_reset_window = fsm::ResetWindowSpec{"reset the scene", 60'000'000, fsm::ActorKind::Teleoperator};
  rig.inject(open);
  ASSERT_EQ(rig.reducer->timers_for_testing().size(), 2u);
  rig.plane->clear();

  rig.advance(1'000'000'000);
  ASSERT_TRUE(rig.reducer->begin_turn().has_value());
  rig.settle();
  const Strings events = summaries(rig.plane->events());
  EXPECT_EQ(std::count(events.begin(), events.end(), "state TERMINAL no agent engaged"), 1) << events.size();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("state"); }), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "reset_window"), 0);
  EXPECT_TRUE(rig.reducer->timers_for_testing().empty());
}

// A refused open (one episode per session) must leave the live episode's
// record alone and create nothing for the refused id; its ack carries the
// refusal.
TEST(ReducerTest, RefusedOpenLeavesTheLiveRecordAlone) {
  Rig rig;
  open_to_running(rig, "ep-1");
  auto group = AckGroup::create("dir-9", 1);
  rig.inject(in::open("ep-2", rig.now()), group);
  ASSERT_EQ(rig.plane->acks().size(), 1u);
  EXPECT_FALSE(rig.plane->acks()[0].accepted());
  EXPECT_EQ(rig.plane->acks()[0].reason(), "one active episode per session (N18)");
  EXPECT_TRUE(rig.reducer->record_open_for_testing());
  EXPECT_TRUE(rig.reducer->mcap_open_for_testing());
  EXPECT_FALSE(std::filesystem::exists(rig.file("ep-2.mcap")));
  EXPECT_FALSE(std::filesystem::exists(rig.file("ep-1.sidecar.json")));
  EXPECT_TRUE(rig.mirror->read().episode_is(types::EpisodeId("ep-1")));

  rig.inject(in::terminate(TerminalOutcome::Failure, rig.now()));
  auto sidecar = read_sidecar(rig.file("ep-1.sidecar.json"));
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(sidecar->outcome(), v0::TERMINAL_OUTCOME_FAILURE);
  EXPECT_EQ(sidecar->events(0).state().to(), v0::EPISODE_STATE_RESETTING);
  EXPECT_EQ(summary(sidecar->events(sidecar->events_size() - 1)), "state TERMINAL done");
  EXPECT_TRUE(read_mcap(rig.file("ep-1.mcap")).complete);
  EXPECT_FALSE(std::filesystem::exists(rig.file("ep-2.sidecar.json")));
}

// A retake ends the episode ABORTED_RETAKE, writes its files, and opens the
// born-claimed successor through the reducer's own input channel, with the
// declared remote post-reset window.
TEST(ReducerTest, RetakeOpensTheBornClaimedSuccessor) {
  Rig rig({.handoff = fsm::HandoffKind::Immediate,
           .post_reset = RemoteReset{"tidy up", 30'000'000'000, fsm::ActorKind::SiteOperator}});
  open_to_running(rig, "ep-1");
  rig.inject(in::grant("c-1", rig.now()));
  rig.inject(in::engage("c-1", rig.now()));
  const std::uint64_t generation = rig.mirror->read().claim_generation;
  rig.inject(in::retake("c-1", "ep-2", rig.now()));

  auto first = read_sidecar(rig.file("ep-1.sidecar.json"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->outcome(), v0::TERMINAL_OUTCOME_ABORTED_RETAKE);
  EXPECT_TRUE(read_mcap(rig.file("ep-1.mcap")).complete);

  const Status s = rig.mirror->read();
  EXPECT_TRUE(s.episode_is(types::EpisodeId("ep-2")));
  EXPECT_TRUE(s.phase_is(PhaseKind::Resetting));
  EXPECT_TRUE(s.claim_held);
  EXPECT_EQ(s.claim_generation, generation);  // the claim carried over
  const auto& episode = rig.reducer->fsm_for_testing().episode;
  ASSERT_TRUE(episode.has_value());
  EXPECT_TRUE(episode->born_claimed);
  EXPECT_EQ(episode->parent_episode_id, types::EpisodeId("ep-1"));
  EXPECT_TRUE(episode->optimistic_verification);  // a teleoperator retook
  ASSERT_TRUE(episode->post_reset_window.has_value());
  EXPECT_EQ(episode->post_reset_window->prompt, "tidy up");
  EXPECT_EQ(episode->post_reset_window->expected_actor, fsm::ActorKind::SiteOperator);

  rig.inject(in::reset_ok(rig.now()));
  rig.inject(in::terminate(TerminalOutcome::Abort, rig.now()));  // from READY: no post-reset
  auto second = read_sidecar(rig.file("ep-2.sidecar.json"));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->born_claimed());
  EXPECT_TRUE(second->post_reset_declared());
  EXPECT_EQ(second->retake().parent_episode_id(), "ep-1");
  EXPECT_EQ(second->retake().successor_episode_id(), "ep-2");
  // The claim drove the successor from its birth: its record starts
  // attributed to the claim, not to the policy.
  ASSERT_GE(second->provenance_size(), 1);
  EXPECT_EQ(second->provenance(0).span().t_start_ns(), second->bounds().t_start_ns());
  EXPECT_EQ(second->provenance(0).tag().kind(), v0::PROVENANCE_KIND_TELEOP);
  EXPECT_TRUE(second->provenance(0).tag().has_actor());
  const auto events = rig.plane->events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const v0::EpisodeEvent& e) { return e.episode_id() == "ep-2"; }),
            second->events_size());
}

// Releasing the claim a running successor was born under hands the gate
// back to the policy; before, the gate kept holding for a claim that was
// gone.
TEST(ReducerTest, ReleasingTheClaimOfARunningSuccessorReturnsToPassthrough) {
  Rig rig({.handoff = fsm::HandoffKind::Immediate});
  open_to_running(rig, "ep-1");
  rig.inject(in::grant("c-1", rig.now()));
  rig.inject(in::engage("c-1", rig.now()));
  rig.inject(in::retake("c-1", "ep-2", rig.now()));
  rig.inject(in::reset_ok(rig.now()));
  rig.inject(in::first_tick(rig.now()));
  ASSERT_TRUE(rig.mirror->read().phase_is(PhaseKind::Running));
  rig.inject(fsm::input::ClaimRelease{.t_ns = rig.now(), .claim_id = types::ClaimId("c-1")});
  EXPECT_FALSE(rig.mirror->read().claim_held);
  EXPECT_EQ(rig.reducer->fsm_for_testing().gate_mode, fsm::GateMode::Passthrough);
  EXPECT_TRUE(std::holds_alternative<gate::PassthroughPlan>(plan(rig)));
}

TEST(ReducerTest, EstopSetsTheFlagAndEndsTheEpisode) {
  for (const bool with_episode : {false, true}) {
    SCOPED_TRACE(with_episode ? "running episode" : "no episode");
    Rig rig;
    if (with_episode) open_to_running(rig, "ep-1");
    rig.plane->clear();
    rig.inject(in::estop(rig.now()));
    ASSERT_TRUE(rig.journal.wait_for_count(1, kWait));
    EXPECT_EQ(rig.journal.verbs(), Strings{"estop"});
    const Strings head = {"lease", "fault"};
    const Strings events = summaries(rig.plane->events());
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(Strings(events.begin(), events.begin() + 2), head);
    if (with_episode) {
      EXPECT_EQ(events.back(), "state TERMINAL estop");
      auto sidecar = read_sidecar(rig.file("ep-1.sidecar.json"));
      ASSERT_TRUE(sidecar.has_value());
      EXPECT_EQ(sidecar->outcome(), v0::TERMINAL_OUTCOME_ABORT);
    } else {
      EXPECT_EQ(events.size(), 2u);
    }
  }
}

// Ticks, runtime-dispatched actions and proprioception reach the MCAP file;
// a newly handed-over ring replaces the old one, whose leftovers are dropped.
TEST(ReducerTest, SideStreamsReachTheMcapFile) {
  Rig rig;
  auto [old_producer, old_consumer] = gate::make_record_ring();
  rig.handoff->set(std::move(old_consumer));
  rig.reducer->drain_gate_records();
  ASSERT_TRUE(old_producer.try_push(gate::GateRecord{.t_ns = 5}));  // left over, never recorded

  open_to_running(rig, "ep-1");
  auto [producer, consumer] = gate::make_record_ring();
  rig.handoff->set(std::move(consumer));
  gate::Gate gate(rig.gate, rig.clock, std::move(producer));
  const double proprio[] = {0.5, -0.5, 1.5};
  const double action[] = {0.1, 0.2};
  gate.gate(action, 0.7, std::span<const double>(proprio));  // pass, with proprioception
  rig.gate->store_plan(gate::BypassPlan{});
  gate.gate(action, std::nullopt, std::nullopt);  // bypass no-op
  rig.gate->store_plan(gate::PassthroughPlan{});
  const double too_wide[] = {1, 2, 3};
  gate.gate(too_wide, std::nullopt, std::nullopt);  // does not fit the space

  DispatchedAction dispatched;
  dispatched.values = types::StepValues{0.3, 0.4};
  dispatched.t_ns = rig.now();
  dispatched.seq = 9;
  rig.dispatched_tx->send(dispatched);
  ProprioReport report;
  report.part = "";
  report.joint_vel = std::vector<double>{9, 9};
  rig.proprio_tx->send(report);

  ASSERT_TRUE(rig.reducer->begin_turn().has_value());
  rig.inject(in::terminate(TerminalOutcome::Success, rig.now()));

  const McapFile mcap = read_mcap(rig.file("ep-1.mcap"));
  ASSERT_TRUE(mcap.complete);
  const auto chunks = mcap.decode<v0::ActionChunk>(sidecar::kActionsTopic);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].source_id(), "ostrel.gate");
  EXPECT_EQ(chunks[0].seq(), 1u);
  ASSERT_EQ(chunks[0].actions_size(), 1);
  EXPECT_EQ(chunks[0].actions(0).joint_position().values_size(), 2);
  EXPECT_DOUBLE_EQ(chunks[0].actions(0).gripper().position(), 0.7);
  EXPECT_EQ(chunks[0].provenance().kind(), v0::PROVENANCE_KIND_POLICY);
  ASSERT_EQ(chunks[1].actions_size(), 1);
  EXPECT_EQ(chunks[1].actions(0).noop().reason(), v0::NOOP_REASON_BYPASS_ACTIVE);
  EXPECT_EQ(chunks[2].actions_size(), 0);  // the misfit
  EXPECT_EQ(chunks[3].source_id(), "ostrel.bypass-pump");
  EXPECT_EQ(chunks[3].seq(), 9u);
  EXPECT_EQ(chunks[3].t_emitted_ns(), dispatched.t_ns);
  ASSERT_EQ(chunks[3].actions_size(), 1);

  const auto observations = mcap.decode<v0::ObservationUpdate>(sidecar::kObservationsTopic);
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations[0].proprio().joint_pos_size(), 3);  // from the tick
  EXPECT_EQ(observations[1].proprio().joint_vel_size(), 2);  // from the report, joint_pos kept
  EXPECT_EQ(observations[1].proprio().joint_pos_size(), 3);
  EXPECT_EQ(rig.reducer->parts_for_testing().at("").joint_pos, (std::vector<double>{0.5, -0.5, 1.5}));
}

// An input is stamped when it arrives and its plan stored when it is
// stepped, and a tick stamps itself before it loads the plan: either can put
// a tick's time on the wrong side of the gate-mode event. The sidecar's
// provenance spans follow the ticks, so each action lies in the span of the
// plan it was written under.
TEST(ReducerTest, ProvenanceSpansSwitchAtTheFirstTickUnderTheNewPlan) {
  constexpr std::int64_t kMs = 1'000'000;
  Rig rig({.handoff = fsm::HandoffKind::Immediate});
  open_to_running(rig, "ep-1");
  const std::int64_t t0 = rig.now();
  auto [producer, consumer] = gate::make_record_ring();
  rig.handoff->set(std::move(consumer));
  gate::Gate gate(rig.gate, rig.clock, std::move(producer));
  const double action[] = {0.1, 0.2};
  rig.inject(in::grant("c-1", t0));

  rig.inputs->send(Injected{in::engage("c-1", t0)});
  rig.advance(kMs);
  gate.gate(action, std::nullopt, std::nullopt);  // the engage waits: the policy's, at t0 + 1 ms
  rig.settle();
  rig.advance(kMs);
  gate.gate(action, std::nullopt, std::nullopt);  // the intervention's, at t0 + 2 ms
  rig.advance(kMs);
  rig.inject(in::release("c-1", t0 + 5 * kMs));  // stamped after the next tick
  gate.gate(action, std::nullopt, std::nullopt);  // the policy's again, at t0 + 3 ms
  ASSERT_TRUE(rig.reducer->begin_turn().has_value());
  rig.advance(kMs);
  const std::int64_t t_end = rig.now();
  rig.inject(in::terminate(TerminalOutcome::Success, t_end));

  auto sidecar = read_sidecar(rig.file("ep-1.sidecar.json"));
  ASSERT_TRUE(sidecar.has_value());
  struct Want {
    std::int64_t start, end;
    v0::ProvenanceKind kind;
  };
  const Want want[] = {
      {sidecar->bounds().t_start_ns(), t0 + 2 * kMs, v0::PROVENANCE_KIND_POLICY},
      {t0 + 2 * kMs, t0 + 3 * kMs, v0::PROVENANCE_KIND_TELEOP},
      {t0 + 3 * kMs, t_end, v0::PROVENANCE_KIND_POLICY},
  };
  ASSERT_EQ(sidecar->provenance_size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sidecar->provenance(i).span().t_start_ns(), want[i].start);
    EXPECT_EQ(sidecar->provenance(i).span().t_end_ns(), want[i].end);
    EXPECT_EQ(sidecar->provenance(i).tag().kind(), want[i].kind);
  }
  const auto chunks = read_mcap(rig.file("ep-1.mcap")).decode<v0::ActionChunk>(sidecar::kActionsTopic);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].provenance().kind(), v0::PROVENANCE_KIND_POLICY);
  EXPECT_EQ(chunks[0].t_emitted_ns(), t0 + kMs);
  EXPECT_EQ(chunks[2].provenance().kind(), v0::PROVENANCE_KIND_POLICY);
  EXPECT_EQ(chunks[2].t_emitted_ns(), t0 + 3 * kMs);
}

// At most one uplink per part every 100 ms; named parts only once the plane
// accepted "ostrel.v0.parts"; the latest values go out.
TEST(ReducerTest, ProprioUplinkIsThrottledPerPartAndGatedForNamedParts) {
  Rig rig;
  const auto report = [&](const char* part, double value) {
    ProprioReport r;
    r.part = part;
    r.joint_pos = std::vector<double>{value};
    rig.proprio_tx->send(std::move(r));
  };
  const auto turn = [&] {
    rig.plane->clear();
    EXPECT_TRUE(rig.reducer->begin_turn().has_value());
    Strings sent;
    for (const auto& o : rig.plane->observations()) {
      sent.push_back(o.proprio().part() + "=" + std::to_string(static_cast<int>(o.proprio().joint_pos(0))));
      EXPECT_EQ(o.t_ns(), rig.now());
    }
    return sent;
  };

  report("", 1);
  report("left", 1);
  EXPECT_EQ(turn(), Strings{"=1"});  // named part held back
  report("", 2);
  rig.advance(50'000'000);
  EXPECT_EQ(turn(), Strings{});  // within 100 ms
  rig.advance(49'999'999);
  EXPECT_EQ(turn(), Strings{});  // 99 999 999 ns after the last uplink
  rig.advance(1);
  EXPECT_EQ(turn(), Strings{"=2"});  // 100 ms: the later values go out
  rig.mirror->set_features(false, true);
  EXPECT_EQ(turn(), Strings{"left=1"});
  rig.advance(200'000'000);
  EXPECT_EQ(turn(), (Strings{"=2", "left=1"}));  // name order
}

// Without a control plane the events still reach the sidecar and the MCAP
// file, and acks are dropped.
TEST(ReducerTest, WithoutAClientEventsStillReachTheRecords) {
  Rig rig({.client = false});
  rig.inject(in::open("ep-1", rig.now()), AckGroup::create("dir-1", 1));
  rig.inject(in::terminate(TerminalOutcome::Abort, rig.now()));
  auto sidecar = read_sidecar(rig.file("ep-1.sidecar.json"));
  ASSERT_TRUE(sidecar.has_value());
  const McapFile mcap = read_mcap(rig.file("ep-1.mcap"));
  EXPECT_TRUE(mcap.complete);
  EXPECT_EQ(mcap.decode<v0::EpisodeEvent>(sidecar::kEventsTopic).size(),
            static_cast<std::size_t>(sidecar->events_size()));
  EXPECT_EQ(summary(sidecar->events(sidecar->events_size() - 1)), "state TERMINAL done");
}

// Shutdown closes a live episode's record with no outcome.
// While an ended episode's files are written, the mirror shows it closing,
// so that an opener who saw the files waits, and not yet TERMINAL, so that
// whoever waits for the end finds them whole; the publication after them
// shows the end and clears the flag. However the episode ends.
TEST(ReducerTest, AnEpisodeIsShownClosingWhileItsFilesAreWritten) {
  struct Case {
    const char* name;
    bool post_reset;
    std::function<void(Rig&)> end;  // ends the running "ep-1"
    const char* shown_after;        // the episode the mirror then shows
  };
  const Case cases[] = {
      {"terminate", false, [](Rig& rig) { rig.inject(in::terminate(TerminalOutcome::Failure, rig.now())); },
       "ep-1"},
      {"after the post-reset", true,
       [](Rig& rig) {
         rig.inject(in::terminate(TerminalOutcome::Success, rig.now()));
         ASSERT_TRUE(rig.mirror->read().phase_is(PhaseKind::PostReset));
         rig.inject(fsm::input::PostResetResult{.t_ns = rig.now(), .ok = true});
       },
       "ep-1"},
      // The born-claimed successor is then the live episode.
      {"retake",
       false,
       [](Rig& rig) {
         rig.inject(in::grant("c-1", rig.now()));
         rig.inject(in::engage("c-1", rig.now()));
         rig.inject(in::retake("c-1", "ep-2", rig.now()));
       },
       "ep-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.handoff = fsm::HandoffKind::Immediate});
    fsm::input::OpenEpisode open = in::open("ep-1", rig.now());
    open.post_reset_phases = c.post_reset;
    rig.inject(open);
    rig.inject(in::reset_ok(rig.now()));
    rig.inject(in::first_tick(rig.now()));
    std::vector<Status> seen;
    rig.reducer->set_close_probe_for_testing([&] { seen.push_back(rig.mirror->read()); });
    c.end(rig);
    rig.reducer->set_close_probe_for_testing(nullptr);  // the successor closes with the rig

    ASSERT_FALSE(seen.empty());
    EXPECT_NE(read_file(rig.file("manifest.jsonl")).find("ep-1"), std::string::npos);
    for (const Status& s : seen) {
      EXPECT_TRUE(s.episode_is(types::EpisodeId("ep-1")));
      EXPECT_FALSE(s.phase_is(PhaseKind::Terminal));
      EXPECT_TRUE(s.closing);
      EXPECT_FALSE(Mirror::settled(s));
    }
    const Status after = rig.mirror->read();
    EXPECT_TRUE(after.episode_is(types::EpisodeId(c.shown_after)));
    EXPECT_TRUE(Mirror::settled(after));
  }
}

TEST(ReducerTest, ShutdownForceFinalisesTheLiveEpisode) {
  Rig rig;
  open_to_running(rig, "ep-1");
  rig.mirror->set_shutdown();
  EXPECT_FALSE(rig.reducer->begin_turn().has_value());
  EXPECT_FALSE(rig.reducer->record_open_for_testing());
  auto sidecar = read_sidecar(rig.file("ep-1.sidecar.json"));
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(sidecar->outcome(), v0::TERMINAL_OUTCOME_UNSPECIFIED);
  EXPECT_GT(sidecar->bounds().t_end_ns(), 0);
  EXPECT_TRUE(read_mcap(rig.file("ep-1.mcap")).complete);
  EXPECT_NE(read_file(rig.file("manifest.jsonl")).find("ep-1"), std::string::npos);
}

// Recording failures never stop the episode.
TEST(ReducerTest, RecordingFailuresAreDropped) {
  Rig rig;
  std::filesystem::remove_all(rig.dir.path());  // nowhere to write
  open_to_running(rig, "ep-1");
  EXPECT_TRUE(rig.reducer->record_open_for_testing());
  EXPECT_FALSE(rig.reducer->mcap_open_for_testing());
  rig.inject(in::terminate(TerminalOutcome::Success, rig.now()));
  EXPECT_TRUE(rig.mirror->read().phase_is(PhaseKind::Terminal));
  EXPECT_FALSE(rig.reducer->record_open_for_testing());
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path()));
}

}  // namespace
}  // namespace ostrel::runtime::testing
