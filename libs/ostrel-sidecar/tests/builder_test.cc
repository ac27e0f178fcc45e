/*
 * Tests SidecarBuilder: events pushed between open_bounds and close_bounds become provenance,
 * claim, lease, intervention and post-reset spans, and finish assembles them with the identity
 * given at construction. Ev builds each kind of event with episode id ep-1, and BuilderTest's open
 * and close pass a monotonic time together with that time plus kUnixOffset. Further tests cover
 * tag_for_claim, fnv1a64 and robot_description_digest.
 */
#include "ostrel/sidecar/builder.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <vector>

namespace ostrel::sidecar {
namespace {

using google::protobuf::util::MessageDifferencer;

// Added to monotonic times to form unix times: open(100) gives a unix start of 100 + kUnixOffset,
// which the first test checks as t_start_unix_ns.
constexpr std::int64_t kUnixOffset = 1'700'000'000'000'000'000;

// Builds events the way the state machine emits them.
struct Ev {
  static v0::EpisodeEvent base(std::int64_t t) {
    v0::EpisodeEvent e;
    e.set_t_ns(t);
    e.set_episode_id("ep-1");
    return e;
  }
  // A state transition event, the kind that drives intervention and post-reset spans.
  static v0::EpisodeEvent state(std::int64_t t, v0::EpisodeState from, v0::EpisodeState to) {
    auto e = base(t);
    e.mutable_state()->set_from(from);
    e.mutable_state()->set_to(to);
    return e;
  }
  static v0::Claim claim(const std::string& id, std::optional<v0::ActorKind> actor,
                         const std::string& source = "teleop", bool self_initiated = false) {
    v0::Claim c;
    c.set_claim_id(id);
    c.set_source_name(source);
    c.set_self_initiated(self_initiated);
    if (actor) {
      c.mutable_actor()->set_kind(*actor);
      c.mutable_actor()->set_id("actor-" + id);
      c.mutable_actor()->set_display_name("Actor " + id);
    }
    return c;
  }
  static v0::EpisodeEvent claim_event(std::int64_t t, v0::ClaimEventKind kind,
                                      const v0::Claim& c) {
    auto e = base(t);
    e.mutable_claim()->set_kind(kind);
    *e.mutable_claim()->mutable_claim() = c;
    return e;
  }
  static v0::EpisodeEvent lease(std::int64_t t, v0::LeaseEventKind kind, const std::string& id) {
    auto e = base(t);
    e.mutable_lease()->set_kind(kind);
    // An empty id leaves the lease unset, for events that carry no lease.
    if (!id.empty()) e.mutable_lease()->mutable_lease()->set_lease_id(id);
    return e;
  }
  static v0::EpisodeEvent phase(std::int64_t t, v0::InterventionPhase p,
                                const std::string& claim_id) {
    auto e = base(t);
    e.mutable_intervention()->set_phase(p);
    e.mutable_intervention()->set_claim_id(claim_id);
    return e;
  }
  static v0::EpisodeEvent gate(std::int64_t t, v0::GateMode from, v0::GateMode to) {
    auto e = base(t);
    e.mutable_gate()->set_from(from);
    e.mutable_gate()->set_to(to);
    return e;
  }
  static v0::EpisodeEvent post_reset(std::int64_t t, std::optional<std::string> detail) {
    auto e = base(t);
    e.mutable_post_reset()->set_pinned_outcome(v0::TERMINAL_OUTCOME_SUCCESS);
    // A nullopt detail leaves the result unset, which a later test uses to clear an earlier
    // result.
    if (detail) e.mutable_post_reset()->mutable_result()->set_detail(*detail);
    return e;
  }
};

class BuilderTest : public ::testing::Test {
 protected:
  // The constructor takes episode, project, session, robot, cell and task, then 0 and kUnixOffset,
  // which the first test reads back as the clock anchor's unix_ns, and the recording mode.
  SidecarBuilder b_{"ep-1", "proj", "sess", "robot-7", "cell-3", "pick", 0, kUnixOffset,
                    v0::RECORDING_MODE_LOCAL};

  void open(std::int64_t t) { b_.open_bounds(t, t + kUnixOffset); }
  void close(std::int64_t t) { b_.close_bounds(t, t + kUnixOffset); }
  // finish consumes the builder and takes the robot description digest; on error the expectation
  // fails and an empty Sidecar is returned, so later checks fail instead of crashing.
  v0::Sidecar finish() {
    auto s = std::move(b_).finish("fnv1a:00000000000000ff");
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(v0::Sidecar{});
  }
};

void ExpectSpan(const v0::Span& s, std::int64_t start, std::int64_t end) {
  EXPECT_EQ(s.t_start_ns(), start);
  EXPECT_EQ(s.t_end_ns(), end);
}

// Without any gate change, the whole bounds form one POLICY span without an actor.
TEST_F(BuilderTest, EpisodeWithoutGateChangeIsOnePolicySpanAndCarriesItsIdentity) {
  open(100);
  b_.push_event(Ev::state(150, v0::EPISODE_STATE_READY, v0::EPISODE_STATE_RUNNING));
  b_.set_outcome(v0::TERMINAL_OUTCOME_SUCCESS);
  close(900);
  const v0::Sidecar s = finish();

  ASSERT_EQ(s.provenance_size(), 1);
  ExpectSpan(s.provenance(0).span(), 100, 900);
  EXPECT_EQ(s.provenance(0).tag().kind(), v0::PROVENANCE_KIND_POLICY);
  EXPECT_FALSE(s.provenance(0).tag().has_actor());

  EXPECT_EQ(s.sidecar_version(), 1u);
  EXPECT_EQ(s.episode_id(), "ep-1");
  EXPECT_EQ(s.project(), "proj");
  EXPECT_EQ(s.session_id(), "sess");
  EXPECT_EQ(s.robot_id(), "robot-7");
  EXPECT_EQ(s.cell_id(), "cell-3");
  EXPECT_EQ(s.task(), "pick");
  ASSERT_TRUE(s.has_clock_anchor());
  EXPECT_EQ(s.clock_anchor().unix_ns(), kUnixOffset);
  ExpectSpan(s.bounds(), 100, 900);
  EXPECT_EQ(s.t_start_unix_ns(), 100 + kUnixOffset);
  EXPECT_EQ(s.t_end_unix_ns(), 900 + kUnixOffset);
  EXPECT_EQ(s.outcome(), v0::TERMINAL_OUTCOME_SUCCESS);
  EXPECT_EQ(s.metrics_class(), v0::METRICS_CLASS_STANDARD);
  EXPECT_EQ(s.recording_mode(), v0::RECORDING_MODE_LOCAL);
  EXPECT_EQ(s.robot_description_digest(), "fnv1a:00000000000000ff");
  EXPECT_FALSE(s.has_retake());
  EXPECT_FALSE(s.has_post_reset_bounds());
  EXPECT_FALSE(s.has_post_reset_result());
  EXPECT_FALSE(s.has_reset_verification());
  EXPECT_FALSE(s.has_audit());
  EXPECT_TRUE(s.task_metadata().empty());
  EXPECT_TRUE(s.vendor().empty());
  // The single state event is copied into events even though it opens no span.
  ASSERT_EQ(s.events_size(), 1);
}

// Events are kept verbatim even when they match nothing: a denied lease, a phase with no open
// intervention, a release of an unknown claim, a tripwire and an event with no arm set.
TEST_F(BuilderTest, EveryEventIsKeptWholeInPushOrder) {
  open(0);
  std::vector<v0::EpisodeEvent> pushed = {
      Ev::state(10, v0::EPISODE_STATE_READY, v0::EPISODE_STATE_RUNNING),
      Ev::lease(20, v0::LEASE_EVENT_KIND_DENIED, "l-x"),
      Ev::phase(30, v0::INTERVENTION_PHASE_SETTLE, "nobody"),
      Ev::claim_event(40, v0::CLAIM_EVENT_KIND_RELEASED, Ev::claim("unknown", std::nullopt)),
  };
  v0::EpisodeEvent tripwire = Ev::base(50);
  tripwire.mutable_tripwire()->set_name("force");
  (*tripwire.mutable_tripwire()->mutable_evidence())["fz"] = "41.5";
  pushed.push_back(tripwire);
  pushed.push_back(Ev::base(60));  // no arm at all
  for (const auto& e : pushed) b_.push_event(e);
  const v0::Sidecar s = finish();

  ASSERT_EQ(s.events_size(), static_cast<int>(pushed.size()));
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(s.events(static_cast<int>(i)), pushed[i])) << i;
  }
  // Events that match nothing open change no span.
  EXPECT_EQ(s.claims_size(), 0);
  EXPECT_EQ(s.leases_size(), 0);
  EXPECT_EQ(s.interventions_size(), 0);
}

// The tag written for actions under a claim, by the claim's actor.
TEST(TagForClaimTest, ActorKindDecidesTheProvenance) {
  // actor_kind is a plain int so that the out-of-range value 42 can be cast into the enum.
  struct Case {
    const char* name;
    std::optional<int> actor_kind;
    v0::ProvenanceKind kind;
    const char* custom_name;
  };
  // Only teleoperator, agent and policy map to their own kinds; every other kind, an out-of-range
  // value or no actor gives CUSTOM named after the claim's source, here leader_arm.
  static constexpr Case kCases[] = {
      {"teleoperator", v0::ACTOR_KIND_TELEOPERATOR, v0::PROVENANCE_KIND_TELEOP, ""},
      {"agent", v0::ACTOR_KIND_AGENT, v0::PROVENANCE_KIND_AGENT, ""},
      {"policy", v0::ACTOR_KIND_POLICY, v0::PROVENANCE_KIND_POLICY, ""},
      {"site operator", v0::ACTOR_KIND_SITE_OPERATOR, v0::PROVENANCE_KIND_CUSTOM, "leader_arm"},
      {"system", v0::ACTOR_KIND_SYSTEM, v0::PROVENANCE_KIND_CUSTOM, "leader_arm"},
      {"custom", v0::ACTOR_KIND_CUSTOM, v0::PROVENANCE_KIND_CUSTOM, "leader_arm"},
      {"unspecified", v0::ACTOR_KIND_UNSPECIFIED, v0::PROVENANCE_KIND_CUSTOM, "leader_arm"},
      {"out of range", 42, v0::PROVENANCE_KIND_CUSTOM, "leader_arm"},
      {"no actor", std::nullopt, v0::PROVENANCE_KIND_CUSTOM, "leader_arm"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Self-initiated is set in every case, and bypass_approval follows it in every case.
    v0::Claim claim = Ev::claim("c1", std::nullopt, "leader_arm", /*self_initiated=*/true);
    if (c.actor_kind) {
      claim.mutable_actor()->set_kind(static_cast<v0::ActorKind>(*c.actor_kind));
      claim.mutable_actor()->set_id("who");
    }
    const v0::ProvenanceTag tag = tag_for_claim(claim);
    EXPECT_EQ(tag.kind(), c.kind);
    EXPECT_EQ(tag.custom_name(), c.custom_name);
    EXPECT_TRUE(tag.bypass_approval());
    EXPECT_EQ(tag.has_actor(), c.actor_kind.has_value());
    if (c.actor_kind) {
      // The claim's actor is copied whole into the tag.
      EXPECT_TRUE(MessageDifferencer::Equals(tag.actor(), claim.actor()));
    }
  }
}

// Spans open at their gate events (10, 20, 30); the gate takes each plan up
// on a tick stamped before or after its event, or skips it.
TEST_F(BuilderTest, ProvenanceBoundariesMoveToTheTicksThatTookTheirPlansUp) {
  struct TakeUp {
    std::size_t mark;
    std::int64_t t;
  };
  struct Case {
    const char* name;
    std::vector<TakeUp> take_ups;
    std::vector<std::pair<std::int64_t, std::int64_t>> want;
  };
  // Traced from the cases: mark 1 taken up at 22 moves the first boundary to 22 and raises the
  // later 20 to 22; mark 3 taken at 33 with mark 2 skipped moves the second boundary to 33 as
  // well; mark 2 at 9 is raised to the first boundary, 12; mark 2 at 25 pulls the untaken first
  // boundary to 25, after which mark 1 at 26 and mark 9 change nothing.
  const Case kCases[] = {
      {"none taken up", {}, {{0, 10}, {10, 20}, {20, 30}, {30, 50}}},
      {"each after its event", {{1, 12}, {2, 25}, {3, 31}}, {{0, 12}, {12, 25}, {25, 31}, {31, 50}}},
      {"one before its event", {{1, 8}}, {{0, 8}, {8, 20}, {20, 30}, {30, 50}}},
      {"the middle plan skipped", {{1, 11}, {3, 33}}, {{0, 11}, {11, 33}, {33, 33}, {33, 50}}},
      {"taken up after the next event", {{1, 22}}, {{0, 22}, {22, 22}, {22, 30}, {30, 50}}},
      {"a stale record's time is clamped", {{1, 12}, {2, 9}}, {{0, 12}, {12, 12}, {12, 30}, {30, 50}}},
      {"out of order and unknown marks ignored", {{2, 25}, {1, 26}, {9, 40}}, {{0, 25}, {25, 25}, {25, 30}, {30, 50}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SidecarBuilder b("ep-1", "p", "s", "r", "c", "", 0, kUnixOffset, v0::RECORDING_MODE_LOCAL);
    b.open_bounds(0, kUnixOffset);
    std::vector<std::size_t> marks;
    // The three gate events change the mode at 10, 20 and 30, each opening a new span.
    const v0::GateMode modes[] = {v0::GATE_MODE_PASSTHROUGH, v0::GATE_MODE_INTERVENTION, v0::GATE_MODE_BYPASS,
                                  v0::GATE_MODE_PASSTHROUGH};
    for (int i = 1; i <= 3; ++i) {
      b.push_event(Ev::gate(10 * i, modes[i - 1], modes[i]));
      marks.push_back(b.provenance_mark());
    }
    // provenance_mark counts spans opened so far, so the first gate event yields 1 after the span
    // opened by open_bounds.
    EXPECT_EQ(marks, (std::vector<std::size_t>{1, 2, 3}));
    // Every case starts from the boundaries 10, 20 and 30 before any take-up is applied.
    for (const TakeUp& up : c.take_ups) b.gate_took_up(up.mark, up.t);
    b.close_bounds(50, kUnixOffset + 50);
    auto s = std::move(b).finish("digest");
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->provenance_size(), static_cast<int>(c.want.size()));
    for (int i = 0; i < s->provenance_size(); ++i) {
      SCOPED_TRACE(i);
      ExpectSpan(s->provenance(i).span(), c.want[i].first, c.want[i].second);
    }
  }
}

// A gate change opens a span tagged from the newest open claim: at 10 the teleoperator claim
// c-new, after its release at 18 the agent claim c-old. INTERVENTION with no claim gives TELEOP
// without an actor, and PASSTHROUGH gives POLICY. The changes to RESET at 15 and to UNSPECIFIED at
// 16 open no span.
TEST_F(BuilderTest, GateModesOpenProvenanceSpansFromTheNewestOpenClaim) {
  open(0);
  const v0::Claim older = Ev::claim("c-old", v0::ACTOR_KIND_AGENT);
  const v0::Claim newer = Ev::claim("c-new", v0::ACTOR_KIND_TELEOPERATOR);
  b_.push_event(Ev::gate(5, v0::GATE_MODE_PASSTHROUGH, v0::GATE_MODE_INTERVENTION));  // no claim
  b_.push_event(Ev::claim_event(8, v0::CLAIM_EVENT_KIND_GRANTED, older));
  b_.push_event(Ev::claim_event(9, v0::CLAIM_EVENT_KIND_GRANTED, newer));
  b_.push_event(Ev::gate(10, v0::GATE_MODE_INTERVENTION, v0::GATE_MODE_BYPASS));
  b_.push_event(Ev::gate(15, v0::GATE_MODE_BYPASS, v0::GATE_MODE_RESET));  // changes nothing
  b_.push_event(Ev::gate(16, v0::GATE_MODE_BYPASS, v0::GATE_MODE_UNSPECIFIED));
  b_.push_event(Ev::claim_event(18, v0::CLAIM_EVENT_KIND_RELEASED, newer));
  b_.push_event(Ev::gate(20, v0::GATE_MODE_BYPASS, v0::GATE_MODE_INTERVENTION));
  b_.push_event(Ev::gate(30, v0::GATE_MODE_INTERVENTION, v0::GATE_MODE_PASSTHROUGH));
  b_.push_event(Ev::gate(40, v0::GATE_MODE_PASSTHROUGH, v0::GATE_MODE_PASSTHROUGH));
  close(50);
  const v0::Sidecar s = finish();

  struct Want {
    std::int64_t start, end;
    v0::ProvenanceKind kind;
    const char* actor_id;  // nullptr: no actor
  };
  const Want want[] = {
      {0, 5, v0::PROVENANCE_KIND_POLICY, nullptr},
      {5, 10, v0::PROVENANCE_KIND_TELEOP, nullptr},  // no claim open
      {10, 20, v0::PROVENANCE_KIND_TELEOP, "actor-c-new"},
      {20, 30, v0::PROVENANCE_KIND_AGENT, "actor-c-old"},
      {30, 40, v0::PROVENANCE_KIND_POLICY, nullptr},
      {40, 50, v0::PROVENANCE_KIND_POLICY, nullptr},  // equal tags still split
  };
  ASSERT_EQ(s.provenance_size(), static_cast<int>(std::size(want)));
  for (int i = 0; i < s.provenance_size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = s.provenance(i);
    ExpectSpan(p.span(), want[i].start, want[i].end);
    EXPECT_EQ(p.tag().kind(), want[i].kind);
    EXPECT_EQ(p.tag().has_actor(), want[i].actor_id != nullptr);
    if (want[i].actor_id != nullptr) {
      EXPECT_EQ(p.tag().actor().id(), want[i].actor_id);
    }
  }
}

// Granting the same id twice opens two spans, and the release closes only the first; REQUESTED and
// DENIED change nothing, and a claim event without a claim closes nothing. As the second span
// shows, close_bounds does not end open claim spans.
TEST_F(BuilderTest, ClaimGrantedTwiceAndReleasedOnceClosesOnlyTheFirst) {
  open(0);
  v0::Claim first = Ev::claim("c1", v0::ACTOR_KIND_TELEOPERATOR, "teleop");
  v0::Claim second = first;
  second.set_source_name("second grant");
  b_.push_event(Ev::claim_event(10, v0::CLAIM_EVENT_KIND_GRANTED, first));
  b_.push_event(Ev::claim_event(20, v0::CLAIM_EVENT_KIND_GRANTED, second));
  b_.push_event(Ev::claim_event(25, v0::CLAIM_EVENT_KIND_REQUESTED, first));
  b_.push_event(Ev::claim_event(26, v0::CLAIM_EVENT_KIND_DENIED, first));
  v0::Claim release = Ev::claim("c1", std::nullopt, "release carries its own copy");
  b_.push_event(Ev::claim_event(30, v0::CLAIM_EVENT_KIND_RELEASED, release));
  v0::EpisodeEvent bare = Ev::base(35);  // a claim event without a claim
  bare.mutable_claim()->set_kind(v0::CLAIM_EVENT_KIND_RELEASED);
  b_.push_event(bare);
  close(40);
  const v0::Sidecar s = finish();

  ASSERT_EQ(s.claims_size(), 2);
  ExpectSpan(s.claims(0).span(), 10, 30);
  EXPECT_EQ(s.claims(0).claim().source_name(), "teleop");  // the copy taken at grant
  ExpectSpan(s.claims(1).span(), 20, 0);  // still open when written
  EXPECT_EQ(s.claims(1).claim().source_name(), "second grant");
}

// ACQUIRED opens a span, DENIED is ignored, HANDED_OFF closes the current lease at 20 and opens
// l2, and REVOKED_ALL closes l2 at 30 without opening l3.
TEST_F(BuilderTest, LeaseEventsCloseAndOpenLeaseSpans) {
  open(0);
  b_.push_event(Ev::lease(10, v0::LEASE_EVENT_KIND_ACQUIRED, "l1"));
  b_.push_event(Ev::lease(15, v0::LEASE_EVENT_KIND_DENIED, "l-denied"));
  b_.push_event(Ev::lease(20, v0::LEASE_EVENT_KIND_HANDED_OFF, "l2"));
  b_.push_event(Ev::lease(30, v0::LEASE_EVENT_KIND_REVOKED_ALL, "l3"));
  b_.push_event(Ev::lease(35, v0::LEASE_EVENT_KIND_RELEASED, ""));  // nothing open
  b_.push_event(Ev::lease(40, v0::LEASE_EVENT_KIND_ACQUIRED, ""));  // no lease: opens none
  b_.push_event(Ev::lease(50, v0::LEASE_EVENT_KIND_ACQUIRED, "l4"));
  close(60);
  const v0::Sidecar s = finish();

  ASSERT_EQ(s.leases_size(), 3);
  ExpectSpan(s.leases(0).span(), 10, 20);
  EXPECT_EQ(s.leases(0).lease().lease_id(), "l1");
  ExpectSpan(s.leases(1).span(), 20, 30);
  EXPECT_EQ(s.leases(1).lease().lease_id(), "l2");
  ExpectSpan(s.leases(2).span(), 50, 60);  // closed by close_bounds
  EXPECT_EQ(s.leases(2).lease().lease_id(), "l4");
}

// An ENGAGE phase opens an intervention for its claim, and each phase runs until the next one.
// ENGAGE for c2 closes c1 at 20, and leaving the INTERVENTION state at 30 closes c2 and its last
// phase. Phases with no open intervention are ignored.
TEST_F(BuilderTest, InterventionPhasesRunUntilTheNextPhaseEngageOrStateExit) {
  open(0);
  b_.push_event(Ev::phase(5, v0::INTERVENTION_PHASE_SETTLE, "none open"));  // ignored
  b_.push_event(Ev::state(10, v0::EPISODE_STATE_RUNNING, v0::EPISODE_STATE_INTERVENTION));
  b_.push_event(Ev::phase(10, v0::INTERVENTION_PHASE_ENGAGE, "c1"));
  b_.push_event(Ev::phase(12, v0::INTERVENTION_PHASE_SETTLE, "c1"));
  b_.push_event(Ev::phase(20, v0::INTERVENTION_PHASE_ENGAGE, "c2"));  // closes c1
  b_.push_event(Ev::phase(25, v0::INTERVENTION_PHASE_RELEASE, "c2"));
  b_.push_event(Ev::state(30, v0::EPISODE_STATE_INTERVENTION, v0::EPISODE_STATE_RUNNING));
  b_.push_event(Ev::phase(35, v0::INTERVENTION_PHASE_RELEASE, "c2"));  // none open: ignored
  close(40);
  const v0::Sidecar s = finish();

  ASSERT_EQ(s.interventions_size(), 2);
  const auto& first = s.interventions(0);
  EXPECT_EQ(first.claim_id(), "c1");
  ExpectSpan(first.span(), 10, 20);
  ASSERT_EQ(first.phases_size(), 2);
  EXPECT_EQ(first.phases(0).phase(), v0::INTERVENTION_PHASE_ENGAGE);
  ExpectSpan(first.phases(0).span(), 10, 12);
  EXPECT_EQ(first.phases(1).phase(), v0::INTERVENTION_PHASE_SETTLE);
  ExpectSpan(first.phases(1).span(), 12, 20);

  const auto& second = s.interventions(1);
  EXPECT_EQ(second.claim_id(), "c2");
  ExpectSpan(second.span(), 20, 30);
  ASSERT_EQ(second.phases_size(), 2);
  ExpectSpan(second.phases(0).span(), 20, 25);
  EXPECT_EQ(second.phases(1).phase(), v0::INTERVENTION_PHASE_RELEASE);
  ExpectSpan(second.phases(1).span(), 25, 30);
}

// The bounds run from entering POST_RESET at 50 to entering TERMINAL at 70. The post_reset event
// at 40 supplies the result, and marking it declared before open_bounds still sets the flag.
TEST_F(BuilderTest, PostResetBoundsRunFromPostResetEntryToTerminal) {
  b_.mark_post_reset_declared();
  open(0);
  b_.push_event(Ev::post_reset(40, "first"));
  b_.push_event(Ev::state(50, v0::EPISODE_STATE_RUNNING, v0::EPISODE_STATE_POST_RESET));
  b_.push_event(Ev::state(70, v0::EPISODE_STATE_POST_RESET, v0::EPISODE_STATE_TERMINAL));
  close(80);
  const v0::Sidecar s = finish();
  ASSERT_TRUE(s.has_post_reset_bounds());
  ExpectSpan(s.post_reset_bounds(), 50, 70);
  ASSERT_TRUE(s.has_post_reset_result());
  EXPECT_EQ(s.post_reset_result().detail(), "first");
  EXPECT_TRUE(s.post_reset_declared());
}

// A later post_reset event without a result removes the result recorded at 40.
TEST_F(BuilderTest, PostResetEventWithoutResultClearsTheResult) {
  open(0);
  b_.push_event(Ev::post_reset(40, "first"));
  b_.push_event(Ev::post_reset(45, std::nullopt));
  // TERMINAL without a POST_RESET entry leaves the bounds absent.
  b_.push_event(Ev::state(70, v0::EPISODE_STATE_RUNNING, v0::EPISODE_STATE_TERMINAL));
  const v0::Sidecar s = finish();
  EXPECT_FALSE(s.has_post_reset_result());
  EXPECT_FALSE(s.has_post_reset_bounds());
}

// Without close_bounds, bounds, t_end_unix_ns and every open span end at 0. A POST_RESET to
// POST_RESET transition still opens the post-reset bounds at 110, and the gate change at 140, with
// the agent claim c1 open, opens an AGENT span.
TEST_F(BuilderTest, FinishWithoutCloseBoundsEndsEveryOpenSpanAtZero) {
  open(100);
  b_.push_event(Ev::state(110, v0::EPISODE_STATE_POST_RESET, v0::EPISODE_STATE_POST_RESET));
  b_.push_event(Ev::claim_event(120, v0::CLAIM_EVENT_KIND_GRANTED,
                                Ev::claim("c1", v0::ACTOR_KIND_AGENT)));
  b_.push_event(Ev::lease(130, v0::LEASE_EVENT_KIND_ACQUIRED, "l1"));
  b_.push_event(Ev::gate(140, v0::GATE_MODE_PASSTHROUGH, v0::GATE_MODE_INTERVENTION));
  b_.push_event(Ev::phase(150, v0::INTERVENTION_PHASE_ENGAGE, "c1"));
  b_.push_event(Ev::phase(160, v0::INTERVENTION_PHASE_SETTLE, "c1"));
  const v0::Sidecar s = finish();

  ExpectSpan(s.bounds(), 100, 0);
  EXPECT_EQ(s.t_end_unix_ns(), 0);
  ASSERT_EQ(s.claims_size(), 1);
  ExpectSpan(s.claims(0).span(), 120, 0);
  ASSERT_EQ(s.leases_size(), 1);
  ExpectSpan(s.leases(0).span(), 130, 0);
  ASSERT_EQ(s.provenance_size(), 2);
  ExpectSpan(s.provenance(0).span(), 100, 140);
  ExpectSpan(s.provenance(1).span(), 140, 0);
  EXPECT_EQ(s.provenance(1).tag().kind(), v0::PROVENANCE_KIND_AGENT);
  ASSERT_EQ(s.interventions_size(), 1);
  ExpectSpan(s.interventions(0).span(), 150, 0);
  ASSERT_EQ(s.interventions(0).phases_size(), 2);
  ExpectSpan(s.interventions(0).phases(0).span(), 150, 160);
  ExpectSpan(s.interventions(0).phases(1).span(), 160, 0);
  ASSERT_TRUE(s.has_post_reset_bounds());
  ExpectSpan(s.post_reset_bounds(), 110, 0);
}

// born_claimed switches the metrics class to BORN_CLAIMED, and the second set_retake replaces the
// first link. post_reset_declared stays false because it was never marked.
TEST_F(BuilderTest, BornClaimedRetakeSuccessorCarriesFlagsLinkAndMetricsClass) {
  open(0);
  b_.mark_born_claimed();
  b_.set_retake("ep-old", "ignored");
  b_.set_retake("ep-parent", "ep-1");  // replaces the earlier link
  b_.mark_reset_unverified();
  b_.mark_post_reset_failed();
  b_.set_outcome(v0::TERMINAL_OUTCOME_ABORT, "detail");
  const v0::Sidecar s = finish();
  EXPECT_TRUE(s.born_claimed());
  EXPECT_EQ(s.metrics_class(), v0::METRICS_CLASS_BORN_CLAIMED);
  ASSERT_TRUE(s.has_retake());
  EXPECT_EQ(s.retake().parent_episode_id(), "ep-parent");
  EXPECT_EQ(s.retake().successor_episode_id(), "ep-1");
  EXPECT_TRUE(s.reset_unverified());
  EXPECT_TRUE(s.post_reset_failed());
  EXPECT_FALSE(s.post_reset_declared());
  EXPECT_EQ(s.outcome(), v0::TERMINAL_OUTCOME_ABORT);
  EXPECT_EQ(s.outcome_detail(), "detail");
}

// An episode born while a claim drives starts attributed to that claim; the
// first gate change then closes that span as usual. A second opening is
// ignored.
TEST_F(BuilderTest, BornUnderAClaimTheFirstSpanCarriesTheClaimsTag) {
  v0::ProvenanceTag teleop;
  teleop.set_kind(v0::PROVENANCE_KIND_TELEOP);
  teleop.mutable_actor()->set_id("op-1");
  // open_provenance before open_bounds sets the first span's tag; the second call, with an empty
  // tag, changes nothing.
  b_.open_provenance(10, teleop);
  b_.open_provenance(10, v0::ProvenanceTag{});
  open(10);
  // Switching to PASSTHROUGH closes the teleop span at 50 and opens a POLICY span without an
  // actor.
  b_.push_event(Ev::gate(50, v0::GATE_MODE_INTERVENTION, v0::GATE_MODE_PASSTHROUGH));
  close(90);
  const v0::Sidecar s = finish();
  ASSERT_EQ(s.provenance_size(), 2);
  ExpectSpan(s.provenance(0).span(), 10, 50);
  EXPECT_EQ(s.provenance(0).tag().kind(), v0::PROVENANCE_KIND_TELEOP);
  EXPECT_EQ(s.provenance(0).tag().actor().id(), "op-1");
  ExpectSpan(s.provenance(1).span(), 50, 90);
  EXPECT_EQ(s.provenance(1).tag().kind(), v0::PROVENANCE_KIND_POLICY);
}

// finish without open_bounds fails with InvalidRecord instead of producing a sidecar.
TEST(BuilderFinishTest, FinishBeforeOpenBoundsIsAnInvalidRecord) {
  SidecarBuilder b("ep-1", "", "", "", "", "", 0, 0, v0::RECORDING_MODE_SIDECAR_ONLY);
  b.push_event(Ev::state(5, v0::EPISODE_STATE_READY, v0::EPISODE_STATE_RUNNING));
  auto s = std::move(b).finish("fnv1a:0000000000000000");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is<SidecarError::InvalidRecord>());
  EXPECT_EQ(s.error().message(),
            "invalid sidecar record: SidecarBuilder::finish called before open_bounds");
}

TEST(DigestTest, Fnv1aMatchesThePublishedVectors) {
  // The empty input returns the FNV-1a 64-bit offset basis unchanged.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

// Builds a description whose vendor map gets its entries in the given insertion order.
v0::RobotDescription Declaration(const std::vector<std::pair<std::string, std::string>>& vendor) {
  v0::RobotDescription d;
  d.set_name("arm");
  d.set_robot_id("robot-7");
  d.mutable_action_space()->mutable_joint_position();
  for (const auto& [k, v] : vendor) (*d.mutable_vendor())[k] = v;
  return d;
}

TEST(DigestTest, DigestIsTheHashOfTheEncodingAndStableAcrossMapOrder) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"zeta", "1"}, {"alpha", "2"}, {"mid", "3"}, {"beta", "4"}, {"omega", "5"}, {"k", "6"}};
  const std::string digest = robot_description_digest(Declaration(entries));
  // 22 characters: the six-character "fnv1a:" prefix and 16 lowercase hex digits.
  EXPECT_EQ(digest.size(), 22u);
  EXPECT_EQ(digest.substr(0, 6), "fnv1a:");
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef", 6), std::string::npos);

  // Inserting the same entries in other orders gives the same text.
  for (int rotation = 1; rotation < static_cast<int>(entries.size()); ++rotation) {
    auto rotated = entries;
    std::rotate(rotated.begin(), rotated.begin() + rotation, rotated.end());
    std::reverse(rotated.begin(), rotated.end());
    EXPECT_EQ(robot_description_digest(Declaration(rotated)), digest) << rotation;
  }

  // Without maps the encoding is unique, so the digest is its plain hash.
  const v0::RobotDescription plain = Declaration({});
  char want[32];
  std::snprintf(want, sizeof want, "fnv1a:%016llx",
                static_cast<unsigned long long>(fnv1a64(plain.SerializeAsString())));
  EXPECT_EQ(robot_description_digest(plain), want);
  // Adding the six vendor entries changes the digest.
  EXPECT_NE(robot_description_digest(plain), digest);
}

}  // namespace
}  // namespace ostrel::sidecar
