#include "ostrel/gate/gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gate_fixture.h"

namespace ostrel::gate {
namespace {

using testing::GateRig;
using testing::intervention;
using testing::kDelay;
using testing::kMs;
using testing::kStart;
using testing::kUnixOffset;
using testing::teleop_tag;

std::vector<double> values_of(const OwnedAction& a) { return {a.values.begin(), a.values.end()}; }

// One tick under each plan: the decision, the record it leaves and what
// becomes of last_action.
TEST(GateTickTest, EachPlan) {
  const types::ProvenanceTag policy{};
  const types::ProvenanceTag teleop = teleop_tag();
  struct Case {
    std::string name;
    GatePlan plan;
    bool step_due;  // an intervention step [7, 8, 9] is due at the tick
    std::string kind;
    RecordKind record_kind;
    std::optional<std::vector<double>> dispatched;  // decision and record action
    const types::ProvenanceTag* decision_provenance;
    const types::ProvenanceTag* record_provenance;
    std::vector<double> last_action;  // after the tick (before it: [0, 0, 0])
  };
  const std::vector<Case> cases = {
      {"passthrough passes and records the caller's action", PassthroughPlan{}, true, "pass", RecordKind::Pass,
       std::vector<double>{1, 2, 3}, &policy, &policy, {1, 2, 3}},
      {"intervention with nothing due holds", intervention(), false, "hold", RecordKind::Hold, std::nullopt,
       nullptr, &policy, {0, 0, 0}},
      {"intervention substitutes the due step", intervention(), true, "substitute", RecordKind::Substitute,
       std::vector<double>{7, 8, 9}, &teleop, &teleop, {7, 8, 9}},
      {"bypass is a no-op", BypassPlan{teleop}, true, "noop", RecordKind::BypassNoop, std::nullopt, &teleop,
       &teleop, {0, 0, 0}},
      {"reset is a no-op", ResetPlan{teleop}, true, "noop", RecordKind::ResetNoop, std::nullopt, &teleop, &teleop,
       {0, 0, 0}},
      {"an agent episode is a no-op", AgentEpisodePlan{teleop}, true, "noop", RecordKind::AgentNoop,
       std::nullopt, &teleop, &teleop, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig rig;
    rig.tick({0, 0, 0});  // last_action [0, 0, 0]
    rig.drain();
    rig.shared->store_plan(c.plan);
    if (c.step_due) {
      ASSERT_TRUE(rig.push(1, {7, 8, 9}, kStart));
    }
    rig.clock->advance(kDelay);

    const GateDecision d = rig.tick({1, 2, 3}, 0.5, std::vector<double>{9, 8});
    EXPECT_EQ(d.kind(), c.kind);
    ASSERT_EQ(d.provenance() != nullptr, c.decision_provenance != nullptr);
    if (d.provenance()) {
      EXPECT_EQ(*d.provenance(), *c.decision_provenance);
    }
    EXPECT_FALSE(d.progress().has_value());
    if (c.kind == "pass" || !c.dispatched) {
      EXPECT_EQ(d.action(), nullptr);
    } else {
      ASSERT_NE(d.action(), nullptr);
      EXPECT_EQ(values_of(*d.action()), *c.dispatched);
    }

    const std::vector<GateRecord> recs = rig.drain();
    ASSERT_EQ(recs.size(), 1u);
    const GateRecord& r = recs[0];
    EXPECT_EQ(r.kind, c.record_kind);
    EXPECT_EQ(r.t_ns, kStart + kDelay);
    EXPECT_EQ(r.t_unix_ns, kStart + kDelay + kUnixOffset);
    EXPECT_EQ(r.tick, 2u);
    ASSERT_TRUE(r.proprio.has_value());
    EXPECT_EQ(std::vector<double>(r.proprio->span().begin(), r.proprio->span().end()), (std::vector<double>{9, 8}));
    EXPECT_EQ(*r.provenance, *c.record_provenance);
    EXPECT_FALSE(r.progress.has_value());
    ASSERT_EQ(r.action.has_value(), c.dispatched.has_value());
    if (r.action) {
      EXPECT_EQ(values_of(*r.action), *c.dispatched);
    }
    if (c.kind == "pass") {
      EXPECT_EQ(r.action->gripper, 0.5) << "the caller's gripper rides along";
    }
    ASSERT_TRUE(rig.gate->last_action().has_value());
    EXPECT_EQ(values_of(*rig.gate->last_action()), c.last_action);
    EXPECT_EQ(rig.gate->tick_count(), 2u);
    EXPECT_EQ(rig.shared->tick_stats().last_tick(), static_cast<std::uint64_t>(kStart + kDelay));
  }
}

TEST(GateTickTest, NoopPlansConsumeNothingFromTheIntake) {
  GateRig rig;
  ASSERT_TRUE(rig.push(1, {7}, kStart));
  rig.clock->advance(kDelay);
  for (const GatePlan& plan : {GatePlan(BypassPlan{teleop_tag()}), GatePlan(ResetPlan{teleop_tag()}),
                               GatePlan(AgentEpisodePlan{teleop_tag()})}) {
    rig.shared->store_plan(plan);
    EXPECT_EQ(rig.tick({1}).kind(), "noop");
  }
  rig.shared->store_plan(intervention());
  const GateDecision d = rig.tick({1});
  ASSERT_EQ(d.kind(), "substitute");
  EXPECT_EQ(values_of(*d.action()), std::vector<double>{7});
}

// An Immediate handoff with a 100 ms LINEAR window: halfway through, a due
// step is answered with a blend halfway from the last dispatched action; from
// the end of the window on, with substitutes.
TEST(GateTickTest, CrossFadeThenSubstitute) {
  GateRig rig;
  rig.tick({0, 0}, 0.0);
  rig.shared->store_plan(
      intervention(BlendSchedule::cross_fade(kStart, 100 * kMs, types::Interpolation::Linear)));
  ASSERT_TRUE(rig.push(1, {4, 8}, kStart + 30 * kMs - kDelay, 0.08));
  rig.clock->set(kStart + 50 * kMs);
  const GateDecision blend = rig.tick({9, 9});
  ASSERT_EQ(blend.kind(), "blend");
  EXPECT_EQ(blend.progress(), 0.5f);
  EXPECT_EQ(values_of(*blend.action()), (std::vector<double>{2, 4}));
  EXPECT_DOUBLE_EQ(*blend.action()->gripper, 0.04);
  EXPECT_EQ(*blend.provenance(), teleop_tag());

  ASSERT_TRUE(rig.push(2, {4, 8}, kStart));
  rig.clock->set(kStart + 100 * kMs);
  const GateDecision sub = rig.tick({9, 9});
  ASSERT_EQ(sub.kind(), "substitute");
  EXPECT_EQ(values_of(*sub.action()), (std::vector<double>{4, 8}));

  const std::vector<GateRecord> recs = rig.drain();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].kind, RecordKind::Blend);
  EXPECT_EQ(recs[1].progress, 0.5f);
  EXPECT_EQ(values_of(*recs[1].action), (std::vector<double>{2, 4}));
  EXPECT_EQ(recs[2].kind, RecordKind::Substitute);
}

TEST(GateTickTest, BlendThatCannotMatchTheOriginHoldsAndConsumesTheStep) {
  GateRig rig;
  rig.tick({0, 0, 0});
  rig.shared->store_plan(
      intervention(BlendSchedule::cross_fade(kStart, 100 * kMs, types::Interpolation::Cubic)));
  ASSERT_TRUE(rig.push(1, {4, 8}, kStart));
  rig.clock->advance(kDelay);
  EXPECT_EQ(rig.tick({0, 0, 0}).kind(), "hold");
  EXPECT_EQ(rig.tick({0, 0, 0}).kind(), "hold");
  const std::vector<GateRecord> recs = rig.drain();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].kind, RecordKind::Hold);
  EXPECT_EQ(*recs[1].provenance, teleop_tag()) << "a failed blend holds under the plan's provenance";
  EXPECT_EQ(*recs[2].provenance, types::ProvenanceTag{}) << "nothing due holds under the default provenance";
  EXPECT_EQ(values_of(*rig.gate->last_action()), (std::vector<double>{0, 0, 0}));
}

// Records point into the plan their tick ran under. Once the cell and the
// gate have moved on, the ring alone keeps those plans alive (a dangling tag
// shows under ASan).
TEST(GateRecordTest, RecordsKeepThePlansTheirProvenancePointsInto) {
  GateRig rig;
  types::ProvenanceTag agent;
  agent.provenance = types::Provenance::agent();
  agent.actor = std::make_shared<const types::ActorRef>(types::ActorRef{"a-1", "Agent", types::ActorKind::Agent});
  rig.shared->store_plan(BypassPlan{teleop_tag()});
  rig.tick({0});
  rig.shared->store_plan(ResetPlan{agent});
  rig.tick({0});
  rig.tick({0});
  rig.shared->store_plan(PassthroughPlan{});
  rig.tick({0});
  std::vector<GateRecord> recs = rig.drain();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(*recs[0].provenance, teleop_tag());
  EXPECT_EQ(*recs[1].provenance, agent);
  EXPECT_EQ(*recs[2].provenance, agent);
  EXPECT_EQ(*recs[3].provenance, types::ProvenanceTag{});
  EXPECT_NE(recs[1].plan, nullptr) << "the first record under a plan carries it";
  EXPECT_EQ(recs[2].plan, nullptr) << "later ones do not";
}

// The record that would carry a new plan is lost to a full ring: the next
// record pushed carries it instead.
TEST(GateRecordTest, APlanWhoseFirstRecordIsDroppedRidesOnTheNext) {
  GateRig rig;
  for (std::size_t i = 0; i < kRecordSlots; ++i) rig.tick({0});
  rig.shared->store_plan(BypassPlan{teleop_tag()});
  rig.tick({0});
  EXPECT_EQ(rig.gate->records_dropped(), 1u);
  rig.drain();
  rig.tick({0});
  const std::vector<GateRecord> recs = rig.drain();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_NE(recs[0].plan, nullptr);
  EXPECT_EQ(recs[0].provenance, &std::get<BypassPlan>(*recs[0].plan).provenance);
}

TEST(GateTickTest, WithoutABlendWindowTheFirstDueStepIsASubstitute) {
  for (const BlendSchedule& schedule :
       {BlendSchedule::cross_fade(kStart, 0, types::Interpolation::Linear), BlendSchedule::none()}) {
    GateRig rig;
    rig.tick({0, 0});
    rig.shared->store_plan(intervention(schedule));
    ASSERT_TRUE(rig.push(1, {4, 8}, kStart));
    rig.clock->advance(kDelay);
    EXPECT_EQ(rig.tick({0, 0}).kind(), "substitute");
  }
}

// A steady stream of chunks under a replacing replan policy (each chunk
// discards the one before), for one second of the manual clock: the
// intervention keeps playing, every played step comes from the newest chunk
// and is no older than the playout delay, the first plays within the delay
// plus one chunk period and one tick, and from then on a step plays every
// chunk period or every tick, whichever is longer: no chunk is skipped that
// a tick could have played.
TEST(GateTickTest, AReplacingChunkStreamKeepsPlayingTheNewestChunk) {
  struct Case {
    const char* name;
    std::int64_t chunk_period;
    int steps;  // per chunk
    std::int64_t step_spacing;
    std::int64_t tick_period;
  };
  const Case cases[] = {
      {"100 Hz single-step chunks, 1 kHz ticks", 10 * kMs, 1, 0, 1 * kMs},
      {"1 kHz single-step chunks, 1 kHz ticks", 1 * kMs, 1, 0, 1 * kMs},
      {"1 kHz single-step chunks, 100 Hz ticks", 1 * kMs, 1, 0, 10 * kMs},
      {"100 Hz chunks of five 10 ms steps, 1 kHz ticks", 10 * kMs, 5, 10 * kMs, 1 * kMs},
      {"10 Hz single-step chunks, 1 kHz ticks", 100 * kMs, 1, 0, 1 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig rig;
    rig.shared->store_plan(intervention());
    std::vector<std::int64_t> arrived;  // by chunk number
    std::uint64_t seq = 0;
    std::optional<std::int64_t> last_played;
    int played = 0;
    for (std::int64_t t = 0; t < 1000 * kMs; t += kMs) {
      rig.clock->set(kStart + t);
      if (t % c.chunk_period == 0) {
        const auto chunk = static_cast<std::uint64_t>(arrived.size());
        arrived.push_back(t);
        for (int i = 0; i < c.steps; ++i) {
          ASSERT_TRUE(rig.push_chunk_step(++seq, {static_cast<double>(chunk), static_cast<double>(i)},
                                          kStart + t + i * c.step_spacing, StreamId{chunk + 1, 0}));
        }
      }
      if (t % c.tick_period != 0) continue;
      const GateDecision d = rig.tick({0, 0});
      const std::int64_t max_gap =
          last_played ? std::max(c.chunk_period, c.tick_period) : kDelay + c.chunk_period + c.tick_period;
      if (const auto* s = std::get_if<GateDecision::Substitute>(&d.decision)) {
        const auto chunk = static_cast<std::size_t>(s->action.values[0]);
        const auto step = static_cast<std::int64_t>(s->action.values[1]);
        ASSERT_EQ(chunk, arrived.size() - 1) << "at " << t / kMs << " ms: not the newest chunk";
        ASSERT_LE(t - (arrived[chunk] + step * c.step_spacing), kDelay) << "at " << t / kMs << " ms: too old";
        if (last_played) {
          ASSERT_LE(t - *last_played, max_gap) << "at " << t / kMs << " ms";
        }
        last_played = t;
        ++played;
      } else {
        ASSERT_EQ(d.kind(), "hold");
        ASSERT_LE(t - last_played.value_or(0), max_gap) << "at " << t / kMs << " ms: the stream froze";
      }
    }
    EXPECT_GE(played, static_cast<int>((1000 * kMs - kDelay - c.chunk_period - c.tick_period) /
                                       std::max(c.chunk_period, c.tick_period)));
  }
}

TEST(GateTickTest, AFullRecordRingDropsAndCountsWithoutChangingTheAnswer) {
  GateRig rig;
  for (std::size_t i = 0; i < kRecordSlots; ++i) rig.tick({1});
  EXPECT_EQ(rig.gate->records_dropped(), 0u);
  const GateDecision d = rig.tick({2});
  EXPECT_EQ(d.kind(), "pass");
  EXPECT_EQ(values_of(*rig.gate->last_action()), std::vector<double>{2});
  EXPECT_EQ(rig.gate->records_dropped(), 1u);
  const std::vector<GateRecord> recs = rig.drain();
  ASSERT_EQ(recs.size(), kRecordSlots);
  EXPECT_EQ(recs.back().tick, kRecordSlots) << "the oldest records are kept, the newest dropped";
  rig.tick({3});
  EXPECT_EQ(rig.gate->records_dropped(), 1u);
  EXPECT_EQ(rig.drain().at(0).tick, kRecordSlots + 2);
}

// The tripwires' view: each tick with an observation replaces it, whatever
// the plan and however full the record ring; a session without tripwires
// shares none.
TEST(GateObservationTest, TicksShareTheirNewestObservationEvenWithTheRingFull) {
  EXPECT_EQ(GateRig().shared->observations(), nullptr);
  GateRig rig(kDelay, false, /*share_observations=*/true);
  ObservationCell& cell = *rig.shared->observations();
  rig.tick({1});
  EXPECT_EQ(cell.latest(), nullptr);
  for (std::size_t i = 0; i < kRecordSlots; ++i) {
    rig.tick({1}, std::nullopt, std::vector<double>{0.5, 0.25});
  }
  ASSERT_EQ(rig.gate->records_dropped(), 1u);
  rig.shared->store_plan(intervention());  // a hold
  rig.clock->advance(kMs);
  rig.tick({1}, std::nullopt, std::vector<double>{0.75});
  rig.tick({1});
  const TickObservation* seen = cell.latest();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->t_ns, kStart + kMs);
  EXPECT_EQ(std::vector<double>(seen->values.begin(), seen->values.end()), std::vector<double>{0.75});
}

// A producer pushes numbered steps into the intake while this thread ticks
// the gate and a third thread, in the reducer's role, swaps plans and drains
// records. Every step is delivered once and in order unless a counter says
// where it went; every tick is recorded unless records_dropped counts it.
TEST(GateThreadsTest, ProducerGateAndPlanSwapperLoseOnlyCountedDrops) {
  constexpr std::uint64_t kSteps = 20000;
  GateRig rig(/*playout_delay_ns=*/0);
  types::ProvenanceTag agent;
  agent.provenance = types::Provenance::agent();
  const std::vector<GatePlan> plans = {intervention(), PassthroughPlan{}, InterventionPlan{agent, {}},
                                       BypassPlan{teleop_tag()}};

  std::atomic<bool> producer_done{false};
  std::uint64_t intake_drops = 0;
  std::thread producer([&] {
    for (std::uint64_t i = 1; i <= kSteps; ++i) {
      if (!rig.push(i, {static_cast<double>(i)}, 0)) {
        ++intake_drops;
        std::this_thread::yield();
      }
    }
    producer_done.store(true, std::memory_order_release);
  });

  std::atomic<bool> ticking_done{false};
  std::vector<GateRecord> records;
  std::thread reducer([&] {
    for (std::size_t k = 0;; ++k) {
      // Read the flag before draining: once it is set, this drain sees every
      // record pushed.
      const bool done = ticking_done.load(std::memory_order_acquire);
      rig.shared->store_plan(plans[k % plans.size()]);
      std::vector<GateRecord> got = rig.drain();
      records.insert(records.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
      if (done) break;
      std::this_thread::yield();
    }
  });

  std::map<std::uint64_t, double> delivered_at;  // tick -> delivered step
  std::vector<double> delivered;
  const auto tick = [&] {
    const GateDecision d = rig.tick({0});
    if (const OwnedAction* a = d.action()) {
      delivered.push_back(a->values[0]);
      delivered_at[rig.gate->tick_count()] = a->values[0];
    }
    return d;
  };
  while (!producer_done.load(std::memory_order_acquire)) tick();
  ticking_done.store(true, std::memory_order_release);
  reducer.join();
  producer.join();
  // Play out what is still queued.
  rig.shared->store_plan(intervention());
  while (tick().kind() != "hold") {
  }
  std::vector<GateRecord> rest = rig.drain();
  records.insert(records.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));

  for (std::size_t i = 1; i < delivered.size(); ++i) ASSERT_LT(delivered[i - 1], delivered[i]);
  const auto [late, stale, overflow] = rig.shared->inspect_intake([](const StreamIntake& in) {
    return std::tuple(in.buffer().late_dropped(), in.buffer().stale_dropped(), in.buffer().overflow_dropped());
  });
  EXPECT_EQ(late + stale, 0u) << "the producer's seqs only grow";
  EXPECT_EQ(delivered.size() + intake_drops + overflow, kSteps);
  EXPECT_GT(delivered.size(), 0u);

  EXPECT_EQ(records.size() + rig.gate->records_dropped(), rig.gate->tick_count());
  for (std::size_t i = 1; i < records.size(); ++i) ASSERT_LT(records[i - 1].tick, records[i].tick);
  for (const GateRecord& r : records) {
    const auto it = delivered_at.find(r.tick);
    if (r.kind == RecordKind::Substitute) {
      ASSERT_NE(it, delivered_at.end());
      EXPECT_EQ(r.action->values[0], it->second);
      EXPECT_NE(r.provenance->provenance, types::Provenance::policy());
    } else {
      EXPECT_EQ(it, delivered_at.end());
    }
  }
}

}  // namespace
}  // namespace ostrel::gate
