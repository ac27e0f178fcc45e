// Grant health: hysteresis, demotions applied only at the end of a run,
// plane-directed changes and the partition hold.
#include "ostrel/fsm/granthealth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fsm_harness.h"

namespace ostrel::fsm {
namespace {

using testing::Harness;
using testing::Lines;
using types::EpisodeId;

constexpr std::int64_t kMs = 1'000'000;

ProxyMeasurement ms(std::int64_t gate_tick, std::int64_t dispatch = 0) {
  return ProxyMeasurement{gate_tick * kMs, dispatch * kMs};
}

TEST(GrantHealthEntryTest, ObserveHysteresis) {
  using R = ObserveResult;
  struct Case {
    const char* name;
    std::optional<std::int64_t> bound_ms;
    GrantStatus status;
    bool partition_demoted;
    std::uint32_t demote_after;
    std::vector<ProxyMeasurement> samples;
    std::vector<R> want;
    GrantStatus want_status;
    bool want_pending;
  };
  const std::vector<Case> cases = {
      {"no bound never changes", std::nullopt, GrantStatus::Active, false, 1, {ms(500)}, {R::NoChange},
       GrantStatus::Active, false},
      {"one sample above the bound queues once", 10, GrantStatus::Active, false, 1, {ms(12), ms(12)},
       {R::Queued, R::NoChange}, GrantStatus::Active, true},
      {"the larger of the two values counts", 10, GrantStatus::Active, false, 1, {ms(5, 12)}, {R::Queued},
       GrantStatus::Active, true},
      {"exactly at the bound is inside the band", 10, GrantStatus::Active, false, 1, {ms(10)}, {R::NoChange},
       GrantStatus::Active, false},
      {"a sample below the band cancels the queued demotion", 10, GrantStatus::Active, false, 1, {ms(12), ms(7)},
       {R::Queued, R::NoChange}, GrantStatus::Active, false},
      {"a sample inside the band keeps it queued", 10, GrantStatus::Active, false, 1, {ms(12), ms(9)},
       {R::Queued, R::NoChange}, GrantStatus::Active, true},
      {"demote_after 2 needs consecutive samples", 10, GrantStatus::Active, false, 2,
       {ms(12), ms(9), ms(12), ms(12)}, {R::NoChange, R::NoChange, R::NoChange, R::Queued}, GrantStatus::Active,
       true},
      {"three samples below the band re-promote", 10, GrantStatus::Demoted, false, 1, {ms(7), ms(7), ms(7)},
       {R::NoChange, R::NoChange, R::Repromoted}, GrantStatus::Active, false},
      {"a sample in the band restarts the count", 10, GrantStatus::Demoted, false, 1, {ms(7), ms(9), ms(7)},
       {R::NoChange, R::NoChange, R::NoChange}, GrantStatus::Demoted, false},
      {"exactly at the band edge is not below it", 10, GrantStatus::Demoted, false, 1, {ms(8), ms(8), ms(8)},
       {R::NoChange, R::NoChange, R::NoChange}, GrantStatus::Demoted, false},
      {"a partition demotion is not lifted by samples", 10, GrantStatus::Demoted, true, 1, {ms(1), ms(1), ms(1)},
       {R::NoChange, R::NoChange, R::NoChange}, GrantStatus::Demoted, false},
      {"a demoted or revoked grant is not queued again", 10, GrantStatus::Revoked, false, 1, {ms(50)},
       {R::NoChange}, GrantStatus::Revoked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantHealthEntry e;
    if (c.bound_ms) e.declared_bound_ns = *c.bound_ms * kMs;
    e.status = c.status;
    e.partition_demoted = c.partition_demoted;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      EXPECT_EQ(e.observe(c.samples[i], c.demote_after, 3, 0.8), c.want[i]) << "sample " << i;
    }
    EXPECT_EQ(e.status, c.want_status);
    EXPECT_EQ(e.pending_demotion.has_value(), c.want_pending);
  }
}

TEST(GrantHealthEntryTest, QueuedReasonNamesMeasurementAndBound) {
  GrantHealthEntry e;
  e.declared_bound_ns = 10 * kMs;
  e.observe(ms(12), 1, 3, 0.8);
  EXPECT_EQ(e.pending_demotion, "proxy signal 12000000ns exceeded declared bound 10000000ns");
}

TEST(GrantHealthEntryTest, RecoveryThresholdTruncatesAndSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double factor;
    std::int64_t bound;
    std::int64_t want;
  };
  const Case cases[] = {
      {0.8, 10'000'000, 8'000'000}, {0.5, 3, 1},        {-0.5, 3, -1},      {std::nan(""), 10, 0},
      {1e300, 10, kMax},            {-1e300, 10, kMin}, {1.0, kMax, kMax},  {2.0, kMin, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.factor) + " x " + std::to_string(c.bound));
    EXPECT_EQ(recovery_threshold(c.factor, c.bound), c.want);
  }
}

SessionConfig with_grants() {
  SessionConfig cfg = testing::hold_first_config();
  cfg.grants = {types::Grant{10 * kMs, {}, false, Verb::Send}, types::Grant{std::nullopt, {}, false, Verb::Hold},
                types::Grant{std::nullopt, {}, true, Verb::Estop}};
  return cfg;
}

const Lines kCancels = {"CancelTimer(SettleTimeout)", "CancelTimer(ChunkBoundaryWait)", "CancelTimer(ResetWindow)",
                        "CancelTimer(AgentInvite)"};
const std::string kDemoted =
    "grant SEND ACTIVE>DEMOTED \"proxy signal 12000000ns exceeded declared bound 10000000ns\"";

TEST(GrantDemotionTest, QueuedDuringARunAppliesAtItsEnd) {
  Harness h(with_grants());
  h.run();
  h.settle("c1");
  EXPECT_EQ(h.ok(input::ProxySample{100, ms(12)}), Lines{});
  EXPECT_EQ(h.ok(input::ProxySample{100, ms(12)}), Lines{});
  EXPECT_EQ(h.fsm.grant_health[0].status, GrantStatus::Active);
  // A release is not the end of the run.
  h.ok(input::Release{100, types::ClaimId("c1")});
  h.mint();
  EXPECT_EQ(h.fsm.grant_health[0].status, GrantStatus::Active);
  Lines want = {"state RUNNING>TERMINAL \"done\" SUCCESS"};
  want.insert(want.end(), kCancels.begin(), kCancels.end());
  want.push_back(kDemoted);
  const std::vector<Effect> fx = h.ok_raw(input::Terminate{500, TerminalOutcome::Success, "done"});
  EXPECT_EQ(testing::describe(fx), want);
  const v0::GrantStatusChange& g = std::get<effect::EmitEvent>(fx.back()).event.grant();
  EXPECT_EQ(g.effective_t_ns(), 500);
  EXPECT_EQ(std::get<effect::EmitEvent>(fx.back()).event.episode_id(), "ep-1");
  EXPECT_EQ(h.fsm.grant_health[0].status, GrantStatus::Demoted);
}

TEST(GrantDemotionTest, RecoveryBeforeTheEndCancelsIt) {
  Harness h(with_grants());
  h.run();
  h.ok(input::ProxySample{100, ms(12)});
  h.ok(input::ProxySample{100, ms(7)});
  Lines want = {"state RUNNING>TERMINAL \"done\" SUCCESS"};
  want.insert(want.end(), kCancels.begin(), kCancels.end());
  EXPECT_EQ(h.ok(input::Terminate{100, TerminalOutcome::Success, "done"}), want);
  EXPECT_EQ(h.fsm.grant_health[0].status, GrantStatus::Active);
}

TEST(GrantDemotionTest, BetweenEpisodesItAppliesAtOnce) {
  Harness h(with_grants());
  EXPECT_EQ(h.ok(input::ProxySample{100, ms(12)}), (Lines{kDemoted}));
  h.run();
  h.ok(input::Terminate{100, TerminalOutcome::Success, "done"});
  h.ok(input::GrantChanges{100, {{Verb::Send, GrantStatus::Active, "plane"}}});
  const std::vector<Effect> fx = h.ok_raw(input::ProxySample{100, ms(12)});
  ASSERT_EQ(testing::describe(fx), (Lines{kDemoted}));
  // The terminal episode still names the event.
  EXPECT_EQ(std::get<effect::EmitEvent>(fx[0]).event.episode_id(), "ep-1");
}

TEST(GrantDemotionTest, ThreeRecoveredSamplesRePromoteEvenMidRun) {
  Harness h(with_grants());
  h.ok(input::ProxySample{100, ms(12)});
  h.run();
  EXPECT_EQ(h.ok(input::ProxySample{100, ms(7)}), Lines{});
  EXPECT_EQ(h.ok(input::ProxySample{100, ms(7)}), Lines{});
  EXPECT_EQ(h.ok(input::ProxySample{100, ms(7)}),
            (Lines{"grant SEND DEMOTED>ACTIVE \"sustained recovery below hysteresis band\""}));
}

TEST(GrantDemotionTest, PlaneDirectivesOverrideAndAreAlwaysReported) {
  Harness h(with_grants());
  h.run();
  h.ok(input::ProxySample{100, ms(12)});  // queued
  EXPECT_EQ(h.ok(input::GrantChanges{100,
                                     {{Verb::Home, GrantStatus::Revoked, "no such grant"},
                                      {Verb::Send, GrantStatus::Revoked, "operator revoked"},
                                      {Verb::Hold, GrantStatus::Active, "confirmed"}}}),
            (Lines{"grant SEND ACTIVE>REVOKED \"operator revoked\"", "grant HOLD ACTIVE>ACTIVE \"confirmed\""}));
  EXPECT_FALSE(h.fsm.grant_health[0].pending_demotion.has_value());
}

TEST(PartitionTest, HoldAfterTheGraceAndRestorationOnReconnect) {
  SessionConfig cfg = with_grants();
  cfg.grants.push_back(types::Grant{std::nullopt, {}, false, Verb::Send});
  Harness h(cfg);
  h.run();
  EXPECT_EQ(h.ok(input::PlaneDisconnected{1'000}), (Lines{"ArmTimer(HeartbeatStale@2000001000)"}));
  EXPECT_FALSE(h.fsm.plane_connected);
  EXPECT_EQ(h.ok(input::TimerFired{2'000'001'000, TimerKind::HeartbeatStale}),
            (Lines{"tripwire control-plane-heartbeat HOLD", "InvokeVerb(HOLD)",
                   "grant SEND ACTIVE>DEMOTED \"partition\"", "grant SEND ACTIVE>DEMOTED \"partition\""}));
  EXPECT_EQ(h.fsm.events_while_disconnected, 3u);
  EXPECT_TRUE(h.fsm.grant_health[0].partition_demoted);
  EXPECT_EQ(h.fsm.grant_health[1].status, GrantStatus::Active);  // HOLD is untouched
  // Healthy samples cannot lift a partition demotion.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.ok(input::ProxySample{100, ms(1)}), Lines{});
  h.ok(input::Mark{100, MarkKind::Start});
  EXPECT_EQ(h.fsm.events_while_disconnected, 4u);
  EXPECT_EQ(h.ok(input::PlaneReconnected{3'000'000'000}),
            (Lines{"CancelTimer(HeartbeatStale)", "grant SEND DEMOTED>ACTIVE \"control plane reconnected\"",
                   "grant SEND DEMOTED>ACTIVE \"control plane reconnected\""}));
  EXPECT_EQ(h.fsm.events_while_disconnected, 0u);
  EXPECT_EQ(h.fsm.grant_health[0].status, GrantStatus::Active);
  EXPECT_FALSE(h.fsm.grant_health[0].partition_demoted);
}

TEST(PartitionTest, ReconnectWithinTheGraceOnlyArmsAndCancels) {
  Harness h(with_grants());
  EXPECT_EQ(h.ok(input::PlaneDisconnected{0}), (Lines{"ArmTimer(HeartbeatStale@2000000000)"}));
  EXPECT_EQ(h.ok(input::PlaneReconnected{1'000'000'000}), (Lines{"CancelTimer(HeartbeatStale)"}));
  // A stale firing after the reconnect is ignored.
  EXPECT_EQ(h.ok(input::TimerFired{2'000'000'000, TimerKind::HeartbeatStale}), Lines{});
}

TEST(PartitionTest, QueuedDemotionOfAPartitionDemotedGrantReportsItsRealStatus) {
  Harness h(with_grants());
  h.run();
  h.ok(input::ProxySample{100, ms(12)});
  h.ok(input::PlaneDisconnected{100});
  h.ok(input::TimerFired{100, TimerKind::HeartbeatStale});
  EXPECT_EQ(h.ok(input::Terminate{100, TerminalOutcome::Success, "done"}).back(),
            "grant SEND DEMOTED>DEMOTED \"proxy signal 12000000ns exceeded declared bound 10000000ns\"");
}

}  // namespace
}  // namespace ostrel::fsm
