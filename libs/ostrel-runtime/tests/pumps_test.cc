// The bypass and reset pumps turn by turn against a manual clock, and the
// intervention chunk intake that feeds the bypass pump.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ingest/clock.h"
#include "ostrel/runtime/intake.h"
#include "ostrel/runtime/pumps.h"
#include "session_fixtures.h"

namespace ostrel::runtime::testing {
namespace {

using fsm::GateMode;
using fsm::PhaseKind;

constexpr std::int64_t kNow = 10'000'000'000;

// The name of the input's alternative, for comparing what a turn injected.
std::string input_name(const fsm::SessionInput& in) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, fsm::input::CallerStalled>) return "CallerStalled";
        if constexpr (std::is_same_v<T, fsm::input::CallerResumed>) return "CallerResumed";
        if constexpr (std::is_same_v<T, fsm::input::ResetResult>) return "ResetResult";
        if constexpr (std::is_same_v<T, fsm::input::PostResetResult>) return "PostResetResult";
        if constexpr (std::is_same_v<T, fsm::input::InterventionRejected>) return "InterventionRejected";
        return "other";
      },
      in);
}

// The shared objects a pump works with, and the far ends of its channels.
struct PumpRig {
  PumpRig() {
    clock = std::make_shared<types::ManualClock>(kNow);
    auto created = gate::GateShared::create(gate::PassthroughPlan{}, 0, false);
    gate = created.shared;
    intake = std::make_unique<StreamIntakeProducer>(std::move(created.intake));
    auto [outcome_tx, outcome_rx] = ingest::make_channel<VerbOutcome>();
    outcomes.emplace(std::move(outcome_rx));
    verbs = VerbDispatch::spawn(recording_registry(journal), clock, std::move(outcome_tx));
    auto [in_tx, in_rx] = ingest::make_channel<Injected>();
    inputs_tx.emplace(std::move(in_tx));
    inputs.emplace(std::move(in_rx));
    auto [d_tx, d_rx] = ingest::make_channel<DispatchedAction>();
    dispatched_tx.emplace(std::move(d_tx));
    dispatched.emplace(std::move(d_rx));
  }
  ~PumpRig() { verbs->stop(); }

  // Publishes the reducer-owned part of the mirror.
  void show(GateMode mode, bool claim_held, std::optional<const char*> episode = std::nullopt,
            PhaseKind phase = PhaseKind::Running) {
    ReducerStatus s;
    s.gate_mode = static_cast<std::uint8_t>(mode);
    s.claim_held = claim_held;
    if (claim_held) {
      s.active_provenance = types::ProvenanceTag::of_claim(
          std::make_shared<const types::ActorRef>(types::ActorRef{"op", "Op", types::ActorKind::Teleoperator}),
          "teleop", false);
    }
    if (episode) {
      s.episode_id = types::EpisodeId(*episode);
      s.phase = static_cast<std::uint8_t>(phase);
    }
    mirror->update(s);
  }

  // The names of the inputs injected so far.
  std::vector<std::string> injected() {
    std::vector<std::string> out;
    while (auto in = inputs->try_recv()) out.push_back(input_name(in->input));
    return out;
  }

  BypassPump bypass() {
    return BypassPump(BypassPumpParts{.clock = clock,
                                      .mirror = mirror,
                                      .gate = gate,
                                      .verbs = verbs,
                                      .inputs = *inputs_tx,
                                      .dispatched = *dispatched_tx,
                                      .width = 2});
  }

  VerbJournal journal;
  std::shared_ptr<types::ManualClock> clock;
  std::shared_ptr<Mirror> mirror = std::make_shared<Mirror>();
  std::shared_ptr<gate::GateShared> gate;
  std::unique_ptr<StreamIntakeProducer> intake;
  std::shared_ptr<VerbDispatch> verbs;
  std::optional<ingest::Receiver<VerbOutcome>> outcomes;
  std::optional<ingest::Sender<Injected>> inputs_tx;
  std::optional<ingest::Receiver<Injected>> inputs;
  std::optional<ingest::Sender<DispatchedAction>> dispatched_tx;
  std::optional<ingest::Receiver<DispatchedAction>> dispatched;
};

// Every combination of gate mode, claim and caller freshness that matters,
// with what one turn does about it.
TEST(BypassPumpTest, OneTurnByGateModeClaimAndCallerFreshness) {
  enum class Tick { Never, Fresh, Stale };
  struct Case {
    const char* name;
    std::uint8_t mode;
    bool claim_held;
    Tick tick;
    const char* injected;  // "" for nothing
    bool dispatches;
  };
  constexpr std::uint8_t kUnpublished = kGateModeUnpublished;
  const auto mode = [](GateMode m) { return static_cast<std::uint8_t>(m); };
  const Case cases[] = {
      {"passthrough, silent caller", mode(GateMode::Passthrough), true, Tick::Stale, "", false},
      {"nothing published yet", kUnpublished, false, Tick::Never, "", false},
      {"intervention, caller stalled", mode(GateMode::Intervention), true, Tick::Stale, "CallerStalled", false},
      {"intervention, caller never ticked", mode(GateMode::Intervention), true, Tick::Never, "CallerStalled", false},
      {"intervention, caller ticking", mode(GateMode::Intervention), true, Tick::Fresh, "", false},
      {"intervention without a claim", mode(GateMode::Intervention), false, Tick::Stale, "", false},
      {"bypass, caller back", mode(GateMode::Bypass), true, Tick::Fresh, "CallerResumed", false},
      {"bypass, caller still silent", mode(GateMode::Bypass), true, Tick::Stale, "", true},
      {"reset window with its claimant", mode(GateMode::Reset), true, Tick::Fresh, "", true},
      {"reset without a claim", mode(GateMode::Reset), false, Tick::Stale, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpRig rig;
    // The stall threshold is inclusive: a tick exactly 500 ms old is fresh.
    if (c.tick == Tick::Fresh) rig.gate->tick_stats().record(kNow - BypassPump::kStallNs);
    if (c.tick == Tick::Stale) rig.gate->tick_stats().record(kNow - BypassPump::kStallNs - 1);
    gate::TimedAction step{.action = {.gripper = std::nullopt, .values = {0.5, -0.5}, .part = std::nullopt},
                           .stream = gate::StreamId{1, 0},
                           .seq = 1,
                           .t_ns = kNow,
                           .lane = gate::IntakeLane::Plane};
    ASSERT_TRUE(rig.intake->push(std::move(step)));
    rig.show(static_cast<GateMode>(c.mode), c.claim_held);

    BypassPump pump = rig.bypass();
    ASSERT_TRUE(pump.turn());
    const std::vector<std::string> injected = rig.injected();
    EXPECT_EQ(injected, std::string(c.injected).empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{c.injected});
    EXPECT_EQ(rig.dispatched->try_recv().has_value(), c.dispatches);
    EXPECT_EQ(pump.dispatched(), c.dispatches ? 1u : 0u);
  }
}

// Due steps leave one per turn, in order, as sends tagged with the claim's
// provenance and recorded as the pump's own actions; undue steps wait.
TEST(BypassPumpTest, DispatchesDueStepsOnePerTurnThroughSend) {
  PumpRig rig;
  rig.show(GateMode::Bypass, true);
  for (std::uint64_t k = 1; k <= 3; ++k) {
    const double v = static_cast<double>(k);
    ASSERT_TRUE(rig.intake->push(gate::TimedAction{.action = {.gripper = 0.25 * v, .values = {v, -v}, .part = {}},
                                                   .stream = gate::StreamId{1, 0},
                                                   .seq = k,
                                                   .t_ns = k == 3 ? kNow + 1 : kNow,
                                                   .lane = gate::IntakeLane::Plane}));
  }
  BypassPump pump = rig.bypass();
  for (int turn = 0; turn < 4; ++turn) ASSERT_TRUE(pump.turn());
  EXPECT_EQ(pump.dispatched(), 2u);  // the third is not due yet

  ASSERT_TRUE(rig.journal.wait_for_count(2, kWait));
  const auto calls = rig.journal.calls();
  for (std::uint64_t k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    const auto& chunk = *calls[k - 1].chunk;
    EXPECT_EQ(calls[k - 1].verb, "send");
    EXPECT_EQ(chunk.source_id.view(), "ostrel.bypass-pump");
    EXPECT_EQ(chunk.seq, k);
    EXPECT_EQ(chunk.width, 2u);
    EXPECT_EQ(chunk.t_emitted_ns, kNow);
    EXPECT_EQ(chunk.provenance.provenance, types::Provenance::teleop());
    ASSERT_EQ(chunk.steps.size(), 1u);
    EXPECT_EQ(chunk.steps[0].values, (types::StepValues{double(k), -double(k)}));
    EXPECT_EQ(chunk.steps[0].gripper, 0.25 * double(k));

    auto recorded = rig.dispatched->try_recv();
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->seq, k);
    EXPECT_EQ(recorded->values, chunk.steps[0].values);
    EXPECT_EQ(recorded->provenance, chunk.provenance);
  }
  rig.clock->advance(1);
  ASSERT_TRUE(pump.turn());
  EXPECT_EQ(pump.dispatched(), 3u);
}

// When the pump turns next without a change of mode or claim: at the moment
// a ticking caller would stall, when the next queued step falls due, and at
// most a period apart only while it has work in progress; never when idle.
TEST(BypassPumpTest, NextTurnIsTheNextDeadline) {
  struct Case {
    const char* name;
    GateMode mode;
    bool claim_held;
    std::optional<std::int64_t> last_tick;  // session time of the caller's last tick
    std::optional<std::int64_t> step_t_ns;  // a queued step's t_ns (playout delay 0)
    std::optional<std::int64_t> expected;
  };
  const std::int64_t ms = 1'000'000;
  const Case cases[] = {
      {"passthrough", GateMode::Passthrough, false, kNow - 600 * ms, kNow, std::nullopt},
      {"intervention without a claim", GateMode::Intervention, false, kNow, std::nullopt, std::nullopt},
      {"intervention, ticking caller: its stall", GateMode::Intervention, true, kNow - 100 * ms, std::nullopt,
       kNow + 400 * ms + 1},
      {"intervention, stalled caller: the repeat", GateMode::Intervention, true, kNow - 600 * ms, std::nullopt,
       kNow + kPumpPeriodNs},
      {"bypass, nothing queued", GateMode::Bypass, true, kNow - 600 * ms, std::nullopt, kNow + kPumpPeriodNs},
      {"bypass, a step due before the period", GateMode::Bypass, true, kNow - 600 * ms, kNow + ms / 2,
       kNow + ms / 2},
      {"bypass, a step due after the period", GateMode::Bypass, true, kNow - 600 * ms, kNow + 50 * ms,
       kNow + kPumpPeriodNs},
      {"reset under a claim, a step due soon", GateMode::Reset, true, std::nullopt, kNow + 1, kNow + 1},
      {"reset without a claim", GateMode::Reset, false, std::nullopt, kNow + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpRig rig;
    if (c.last_tick) rig.gate->tick_stats().record(static_cast<std::uint64_t>(*c.last_tick));
    if (c.step_t_ns) {
      ASSERT_TRUE(rig.intake->push(gate::TimedAction{.action = {.gripper = std::nullopt, .values = {1, 2}, .part = {}},
                                                     .stream = gate::StreamId{1, 0},
                                                     .seq = 1,
                                                     .t_ns = *c.step_t_ns,
                                                     .lane = gate::IntakeLane::Plane}));
    }
    rig.show(c.mode, c.claim_held);
    BypassPump pump = rig.bypass();
    ASSERT_TRUE(pump.turn());
    EXPECT_EQ(pump.next_turn_ns(), c.expected);
    EXPECT_EQ(pump.dispatched(), 0u);
  }
}

// A backlog of steps already due leaves one per period, not in one burst.
TEST(BypassPumpTest, ABacklogOfDueStepsLeavesOnePerPeriod) {
  PumpRig rig;
  rig.show(GateMode::Bypass, true);
  for (std::uint64_t k = 1; k <= 2; ++k) {
    ASSERT_TRUE(rig.intake->push(gate::TimedAction{.action = {.gripper = std::nullopt, .values = {1, 2}, .part = {}},
                                                   .stream = gate::StreamId{1, 0},
                                                   .seq = k,
                                                   .t_ns = kNow - 5'000'000,
                                                   .lane = gate::IntakeLane::Plane}));
  }
  BypassPump pump = rig.bypass();
  ASSERT_TRUE(pump.turn());
  EXPECT_EQ(pump.dispatched(), 1u);
  EXPECT_EQ(pump.next_turn_ns(), kNow + kPumpPeriodNs);
}

// On its own thread, against the session clock: a step queued for later is
// sent when it falls due, with nothing else happening meanwhile; a mode
// change alone wakes an idle pump.
TEST(BypassPumpTest, RunSendsAFutureStepWithNoOtherEvent) {
  PumpRig rig;
  auto clock = std::make_shared<ingest::SessionClock>(*ingest::SessionClock::capture());
  BypassPump pump(BypassPumpParts{.clock = clock,
                                  .mirror = rig.mirror,
                                  .gate = rig.gate,
                                  .verbs = rig.verbs,
                                  .inputs = *rig.inputs_tx,
                                  .dispatched = *rig.dispatched_tx,
                                  .width = 2});
  auto thread = spawn_bypass_pump(std::move(pump));
  ASSERT_TRUE(thread.has_value());
  rig.show(GateMode::Passthrough, false);  // idle: waits on the mirror alone
  ASSERT_TRUE(rig.intake->push(gate::TimedAction{.action = {.gripper = std::nullopt, .values = {1, 2}, .part = {}},
                                                 .stream = gate::StreamId{1, 0},
                                                 .seq = 1,
                                                 .t_ns = clock->stamp_now().first + 30'000'000,
                                                 .lane = gate::IntakeLane::Plane}));
  rig.show(GateMode::Reset, true);
  EXPECT_TRUE(rig.journal.wait_for_count(1, kWait));
  rig.mirror->set_shutdown();
  thread->join();
}

TEST(BypassPumpTest, EndsOnShutdown) {
  PumpRig rig;
  rig.mirror->set_shutdown();
  EXPECT_FALSE(rig.bypass().turn());
}

// A reset pump over a recording hook, with the session's defaults given.
struct ResetRig : PumpRig {
  ResetRig(std::optional<ResetSpec> pre, std::optional<ResetSpec> post) {
    resets = std::make_shared<ResetDeclarations>(std::move(pre), std::move(post));
    task->set("stack the cups");
  }
  ResetPump pump() {
    return ResetPump(ResetPumpParts{.clock = clock,
                                    .mirror = mirror,
                                    .inputs = *inputs_tx,
                                    .task = task,
                                    .resets = resets,
                                    .pending_pre_reset = pending});
  }
  std::shared_ptr<ResetHook> hook(const char* name, ResetHookResult result) {
    return std::make_shared<FakeResetHook>(name, journal, result);
  }

  std::shared_ptr<TaskCell> task = std::make_shared<TaskCell>();
  std::shared_ptr<ResetDeclarations> resets;
  std::shared_ptr<PendingPreReset> pending = std::make_shared<PendingPreReset>();
};

// An episode the session handle did not open (a born-claimed successor) gets
// the session's pre-reset from the pump, once.
TEST(ResetPumpTest, PreResetOfAnEpisodeNobodyElseResets) {
  struct Case {
    const char* name;
    bool hook;             // the session declares a local pre-reset hook (else none)
    ResetHookResult result;
    fsm::Verification expected;
  };
  const Case cases[] = {
      {"no pre-reset declared", false, {}, fsm::Verification::Passed},
      {"a hook that verified", true, {.ok = true, .verified = true}, fsm::Verification::Passed},
      {"a hook that failed", true, {.ok = false, .verified = std::nullopt}, fsm::Verification::Absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRig rig(std::nullopt, std::nullopt);
    if (c.hook) rig.resets = std::make_shared<ResetDeclarations>(local_reset(rig.hook("pre", c.result)), std::nullopt);
    ResetPump pump = rig.pump();
    rig.show(GateMode::Passthrough, true, "ep-successor", PhaseKind::Resetting);
    for (int turn = 0; turn < 3; ++turn) ASSERT_TRUE(pump.turn());

    std::vector<fsm::input::ResetResult> results;
    while (auto in = rig.inputs->try_recv()) results.push_back(std::get<fsm::input::ResetResult>(in->input));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].ok, !c.hook || c.result.ok);
    EXPECT_EQ(results[0].verification, c.expected);
    EXPECT_EQ(results[0].t_ns, kNow);
    if (c.hook) {
      ASSERT_EQ(rig.journal.calls().size(), 1u);
      EXPECT_EQ(rig.journal.calls()[0].task, "stack the cups");
    }
  }
}

// The pre-resets the pump leaves alone: the one the session handle runs
// itself (pending marker) and a remote window.
TEST(ResetPumpTest, LeavesHandledAndRemotePreResetsAlone) {
  ResetRig rig(std::nullopt, std::nullopt);
  rig.resets = std::make_shared<ResetDeclarations>(local_reset(rig.hook("pre", {.ok = true, .verified = true})),
                                                   std::nullopt);
  rig.resets->set_episode(types::EpisodeId("ep-remote"), RemoteReset{"clear the table", 1'000, {}}, std::nullopt);
  ResetPump pump = rig.pump();

  rig.pending->set(types::EpisodeId("ep-own"));
  rig.show(GateMode::Passthrough, false, "ep-own", PhaseKind::Resetting);
  ASSERT_TRUE(pump.turn());
  rig.show(GateMode::Passthrough, false, "ep-remote", PhaseKind::Resetting);
  ASSERT_TRUE(pump.turn());
  EXPECT_TRUE(rig.injected().empty());
  EXPECT_EQ(rig.journal.count(), 0u);

  // Once the marker is gone an episode still resetting is the pump's.
  rig.pending->set(std::nullopt);
  rig.show(GateMode::Passthrough, false, "ep-own", PhaseKind::Resetting);
  ASSERT_TRUE(pump.turn());
  EXPECT_EQ(rig.injected(), std::vector<std::string>{"ResetResult"});
}

// A local post-reset runs once per episode on the pump; a remote window and
// an episode whose post-reset was overridden to none are not run.
TEST(ResetPumpTest, PostResetRunsLocalHooksOnly) {
  ResetRig rig(std::nullopt, std::nullopt);
  rig.resets = std::make_shared<ResetDeclarations>(std::nullopt,
                                                   local_reset(rig.hook("post", {.ok = false, .verified = {}})));
  ResetPump pump = rig.pump();

  rig.show(GateMode::Passthrough, false, "ep-1", PhaseKind::PostReset);
  for (int turn = 0; turn < 3; ++turn) ASSERT_TRUE(pump.turn());
  std::vector<fsm::input::PostResetResult> results;
  while (auto in = rig.inputs->try_recv()) results.push_back(std::get<fsm::input::PostResetResult>(in->input));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].detail, "");
  EXPECT_EQ(rig.journal.verbs(), std::vector<std::string>{"post"});

  rig.resets->set_episode(types::EpisodeId("ep-2"), std::nullopt, RemoteReset{"wipe", 1'000, {}});
  rig.show(GateMode::Passthrough, false, "ep-2", PhaseKind::PostReset);
  ASSERT_TRUE(pump.turn());
  rig.resets->set_episode(types::EpisodeId("ep-3"), std::nullopt, std::nullopt);
  rig.show(GateMode::Passthrough, false, "ep-3", PhaseKind::PostReset);
  ASSERT_TRUE(pump.turn());
  EXPECT_TRUE(rig.injected().empty());
  EXPECT_EQ(rig.journal.count(), 1u);
}

// On its own thread: each hook runs when the mirror shows its phase, woken by
// that change alone.
TEST(ResetPumpTest, RunRunsEachHookWhenItsPhaseBegins) {
  ResetRig rig(std::nullopt, std::nullopt);
  rig.resets = std::make_shared<ResetDeclarations>(local_reset(rig.hook("pre", {.ok = true, .verified = true})),
                                                   local_reset(rig.hook("post", {.ok = true, .verified = true})));
  auto thread = spawn_reset_pump(rig.pump());
  ASSERT_TRUE(thread.has_value());
  rig.show(GateMode::Passthrough, false, "ep-1", PhaseKind::Resetting);
  ASSERT_TRUE(rig.journal.wait_for_count(1, kWait));
  rig.show(GateMode::Passthrough, false, "ep-1", PhaseKind::Running);
  rig.show(GateMode::Passthrough, false, "ep-1", PhaseKind::PostReset);
  ASSERT_TRUE(rig.journal.wait_for_count(2, kWait));
  EXPECT_EQ(rig.journal.verbs(), (std::vector<std::string>{"pre", "post"}));
  rig.mirror->set_shutdown();
  thread->join();
}

// A hook that throws counts as a failed, unverified reset.
TEST(ResetPumpTest, AThrowingHookFails) {
  struct Throwing final : ResetHook {
    ResetHookResult run(std::string_view) override { throw std::runtime_error("boom"); }
  };
  Throwing hook;
  const ResetHookResult result = run_reset_hook(hook, "task");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.verification(), fsm::Verification::Absent);
}

// Plane-lane steps are numbered across chunks and fall due at arrival plus
// their offset; each rejection cause is reported once per claim generation.
TEST(ChunkIntakeTest, NumbersStepsAndReportsEachCauseOncePerClaim) {
  PumpRig rig;
  const types::ActionSpace space = two_joint_space();
  ChunkIntake intake;
  intake.intake(joint_chunk(1, 2, 1, 5'000), space, true, kNow, 1, *rig.intake, *rig.inputs_tx);
  intake.intake(joint_chunk(2, 1, 10), space, true, kNow + 100, 1, *rig.intake, *rig.inputs_tx);
  EXPECT_EQ(intake.last_seq(), 3u);
  EXPECT_TRUE(rig.injected().empty());
  // Chunk 2 supersedes chunk 1's queued steps (replan IMMEDIATE).
  EXPECT_FALSE(rig.gate->pop_due(kNow + 99).has_value());
  auto first = rig.gate->pop_due(kNow + 100);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->values, (types::StepValues{10, -10}));

  const auto reports = [&](std::uint64_t generation) {
    intake.intake(joint_chunk(3, 1, 0, 0, 3), space, true, kNow, generation, *rig.intake, *rig.inputs_tx);
    v0::ActionChunk noops = joint_chunk(4, 2);
    noops.mutable_actions(1)->mutable_noop();
    intake.intake(noops, space, true, kNow, generation, *rig.intake, *rig.inputs_tx);
    v0::ActionChunk opaque = joint_chunk(5, 1);
    opaque.mutable_actions(0)->set_opaque("x");
    intake.intake(opaque, space, true, kNow, generation, *rig.intake, *rig.inputs_tx);
    std::vector<fsm::input::InterventionRejected> out;
    while (auto in = rig.inputs->try_recv()) out.push_back(std::get<fsm::input::InterventionRejected>(in->input));
    return out;
  };
  const auto gen1 = reports(1);
  ASSERT_EQ(gen1.size(), 3u);
  for (const auto& r : gen1) EXPECT_EQ(r.source, "agent-chunk");
  const auto* mismatch = std::get_if<fsm::input::DimensionMismatch>(&gen1[0].cause);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->carried, 3u);
  EXPECT_EQ(mismatch->declared, 2u);
  const auto* skipped = std::get_if<fsm::input::SkippedNoops>(&gen1[1].cause);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->skipped, 1u);
  EXPECT_EQ(skipped->total, 2u);
  EXPECT_TRUE(std::holds_alternative<fsm::input::ChunkRefused>(gen1[2].cause));

  EXPECT_TRUE(reports(1).empty());     // the same claim: reported already
  EXPECT_EQ(reports(2).size(), 3u);  // a new claim re-arms all three
}

}  // namespace
}  // namespace ostrel::runtime::testing
