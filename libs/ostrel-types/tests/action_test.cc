#include "ostrel/types/action.h"

#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "pb_text.h"

namespace ostrel::types {
namespace {

using testing::pb;

constexpr std::string_view kJoints7 =
    "joint_position { joints{} joints{} joints{} joints{} joints{} joints{} joints{} }";
constexpr std::string_view kJoints3 = "joint_position { joints{} joints{} joints{} }";
constexpr std::string_view kVelocity2 = "joint_velocity { joints{} joints{} }";
constexpr std::string_view kEeAbs = "ee_absolute { frame_id: 'ee' rotation_encoding: 6 }";
constexpr std::string_view kEeDelta = "ee_delta { frame_id: 'ee' rotation_encoding: 2 delta_frame: 1 }";
constexpr std::string_view kTwist = "base_twist { frame_id: 'odom' }";
constexpr std::string_view kOpaque = "opaque { }";
constexpr std::string_view kOpaque3 = "opaque { dim: 3 }";
// left: 2 joints, right: 3 joints.
constexpr std::string_view kLeftRight =
    "composite { parts { name: 'left' space { joint_position { joints{} joints{} } } }"
    " parts { name: 'right' space { joint_position { joints{} joints{} joints{} } } } }";
constexpr std::string_view kWithOpaquePart =
    "composite { parts { name: 'arm' space { joint_position { joints{} } } }"
    " parts { name: 'cam' space { opaque { } } } }";
// arm: 7 joints, tool: ee_absolute; width 14.
constexpr std::string_view kArmTool =
    "composite { parts { name: 'arm' space { joint_position { joints{} joints{} joints{} joints{}"
    " joints{} joints{} joints{} } } } parts { name: 'tool' space { ee_absolute { frame_id: 'ee'"
    " rotation_encoding: 6 } } } }";

ActionSpace space_of(std::string_view text) {
  auto s = ActionSpace::from_pb(pb<v0::ActionSpace>(std::string(text) + " rate_hz: 10"));
  EXPECT_TRUE(s.has_value()) << text << ": " << s.error().message();
  return s.value_or(ActionSpace{});
}

struct FlattenReject {
  const char* name;
  std::string_view space;
  std::string_view action;
  bool ignore_parts;
  std::string_view message;
};

constexpr FlattenReject kFlattenRejects[] = {
    {"no target", kJoints3, "t_offset_ns: 5", false, "missing required field: Action.target"},
    {"joint count", kJoints7, "joint_position { values: [1, 2, 3, 4, 5, 6] }", false,
     "dimension mismatch: expected 7, got 6"},
    {"velocity count", kVelocity2, "joint_velocity { values: [1, 2, 3] }", false,
     "dimension mismatch: expected 2, got 3"},
    {"position on velocity space", kVelocity2, "joint_position { values: [1, 2] }", false,
     "invalid Action.target: target arm does not match the declared action space"},
    {"twist on abs space", kEeAbs, "ee_delta { linear {} angular {} }", false,
     "invalid Action.target: target arm does not match the declared action space"},
    {"pose other frame", kEeAbs, "ee_absolute { frame_id: 'base' position {} rotation {} }", false,
     "invalid Pose.frame_id: does not match the declared EE frame"},
    {"pose empty frame", kEeAbs, "ee_absolute { position {} rotation {} }", false,
     "invalid Pose.frame_id: does not match the declared EE frame"},
    {"pose frame before position", kEeAbs, "ee_absolute { frame_id: 'x' }", false,
     "invalid Pose.frame_id: does not match the declared EE frame"},
    {"pose without position", kEeAbs, "ee_absolute { frame_id: 'ee' rotation {} }", false,
     "missing required field: Pose.position"},
    {"pose without rotation", kEeAbs, "ee_absolute { frame_id: 'ee' position {} }", false,
     "missing required field: Pose.rotation"},
    {"delta without linear", kEeDelta, "ee_delta { }", false, "missing required field: Twist.linear"},
    {"delta without angular", kEeDelta, "ee_delta { linear {} }", false,
     "missing required field: Twist.angular"},
    {"twist without angular", kTwist, "base_twist { linear { x: 1 } }", false,
     "missing required field: Twist.angular"},
    {"opaque target", kJoints3, "opaque: 'xyz'", false,
     "opaque action spaces are monitor-only and cannot be flattened for execution"},
    {"opaque space of known width", kOpaque3, "opaque: 'xyz'", false,
     "opaque action spaces are monitor-only and cannot be flattened for execution"},
    {"joints on opaque space of known width", kOpaque3, "joint_position { values: [1, 2, 3] }", false,
     "invalid Action.target: target arm does not match the declared action space"},
    {"opaque space", kOpaque, "joint_position { values: [1] }", false,
     "opaque action spaces are monitor-only and cannot be flattened for execution"},
    {"noop without gripper", kJoints3, "noop { reason: NOOP_REASON_HOLD_ACTIVE }", false,
     "NOOP markers are gate outputs, not executable actions"},
    {"noop on opaque space", kOpaque, "noop { } gripper { position: 1 }", false,
     "opaque action spaces are monitor-only and cannot be flattened for execution"},
    // composite targets
    {"composite names no parts", kLeftRight, "composite { }", false,
     "part \"left\" missing from composite action"},
    {"composite unknown part", kLeftRight,
     "composite { parts { name: 'left' action { joint_position { values: [1, 2] } } }"
     " parts { name: 'middle' } parts { name: 'top' } }",
     false, "action references unknown part \"middle\""},
    {"unknown before missing", kLeftRight, "composite { parts { name: 'middle' } }", false,
     "action references unknown part \"middle\""},
    {"composite missing part", kLeftRight,
     "composite { parts { name: 'right' action { joint_position { values: [1, 2, 3] } } } }", false,
     "part \"left\" missing from composite action"},
    {"part action absent", kLeftRight, "composite { parts { name: 'left' } parts { name: 'right' } }",
     false, "missing required field: PartAction.action"},
    {"part rows", kLeftRight,
     "composite { parts { name: 'left' action { joint_position { values: [1] } } }"
     " parts { name: 'right' action { joint_position { values: [1, 2, 3] } } } }",
     false, "dimension mismatch: expected 2, got 1"},
    {"part arm mismatch", kLeftRight,
     "composite { parts { name: 'left' action { joint_velocity { values: [1, 2] } } }"
     " parts { name: 'right' action { joint_position { values: [1, 2, 3] } } } }",
     false, "invalid Action.target: target arm does not match the declared action space"},
    {"composite on composite part", kLeftRight,
     "composite { parts { name: 'left' action { composite { } } } }", false,
     "invalid Action.target: target arm does not match the declared action space"},
    {"composite with opaque part", kWithOpaquePart,
     "composite { parts { name: 'arm' action { joint_position { values: [1] } } } }", false,
     "opaque action spaces are monitor-only and cannot be flattened for execution"},
    {"composite target on joint space", kJoints3, "composite { }", false,
     "invalid Action.target: target arm does not match the declared action space"},
    // part-addressed actions
    {"part on non-composite", kJoints3, "part: 'right' joint_position { values: [1, 2, 3] }", false,
     "action references unknown part \"right\""},
    {"unknown part", kLeftRight, "part: 'Left' joint_position { values: [1, 2] }", false,
     "action references unknown part \"Left\""},
    {"part checked before noop", kLeftRight, "part: 'up' noop { }", false,
     "action references unknown part \"up\""},
    {"part-scoped composite", kLeftRight, "part: 'left' composite { }", false,
     "invalid Action.target: a part-scoped action may not carry a CompositeAction (nesting is depth 1)"},
    {"part rows short", kLeftRight, "part: 'right' joint_position { values: [1, 2] }", false,
     "dimension mismatch: expected 3, got 2"},
    {"opaque part addressed", kWithOpaquePart, "part: 'cam' opaque: 'x'", false,
     "opaque action spaces are monitor-only and cannot be flattened for execution"},
    {"whole-robot rows when parts ignored", kLeftRight, "part: 'left' joint_position { values: [1, 2] }",
     true, "invalid Action.target: target arm does not match the declared action space"},
};

TEST(FlattenAction, RejectsWithTheFirstMatchingRule) {
  for (const FlattenReject& c : kFlattenRejects) {
    SCOPED_TRACE(c.name);
    const ActionSpace space = space_of(c.space);
    const auto step = flatten_action(pb<v0::Action>(c.action), space, c.ignore_parts);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().message(), c.message);
  }
}

struct FlattenAccept {
  const char* name;
  std::string_view space;
  std::string_view action;
  bool ignore_parts;
  std::vector<double> values;
  std::optional<double> gripper;
  std::optional<std::string_view> part;
  std::int64_t t_offset_ns;
};

TEST(FlattenAction, LaysOutEachSpaceKind) {
  const FlattenAccept cases[] = {
      {"joints", kJoints3, "joint_position { values: [1, 2, 3] } t_offset_ns: -7", false, {1, 2, 3},
       std::nullopt, std::nullopt, -7},
      {"velocity", kVelocity2, "joint_velocity { values: [0.5, -0.5] }", false, {0.5, -0.5},
       std::nullopt, std::nullopt, 0},
      {"ee absolute: xyz then wxyz", kEeAbs,
       "ee_absolute { frame_id: 'ee' position { x: 1 y: 2 z: 3 } rotation { w: 4 x: 5 y: 6 z: 7 } }",
       false, {1, 2, 3, 4, 5, 6, 7}, std::nullopt, std::nullopt, 0},
      {"ee delta", kEeDelta, "ee_delta { linear { x: 1 y: 2 z: 3 } angular { x: 4 y: 5 z: 6 } }",
       false, {1, 2, 3, 4, 5, 6}, std::nullopt, std::nullopt, 0},
      {"base twist + gripper (effort dropped)", kTwist,
       "base_twist { linear { x: 1 } angular { z: 2 } } gripper { position: 0.04 effort: 9 }", false,
       {1, 0, 0, 0, 0, 2}, 0.04, std::nullopt, 0},
      {"composite in declaration order", kLeftRight,
       "composite { parts { name: 'right' action { joint_position { values: [3, 4, 5] } } }"
       " parts { name: 'left' action { joint_position { values: [1, 2] } gripper { position: 9 }"
       " t_offset_ns: 99 part: 'zzz' } } }",
       false, {1, 2, 3, 4, 5}, std::nullopt, std::nullopt, 0},
      {"composite duplicate uses first", kLeftRight,
       "composite { parts { name: 'left' action { joint_position { values: [1, 2] } } }"
       " parts { name: 'right' action { joint_position { values: [3, 4, 5] } } }"
       " parts { name: 'left' action { joint_position { values: [8] } } } }",
       false, {1, 2, 3, 4, 5}, std::nullopt, std::nullopt, 0},
      {"part-addressed", kLeftRight, "part: 'right' joint_position { values: [3, 4, 5] }", false,
       {3, 4, 5}, std::nullopt, "right", 0},
      {"part ignored on non-composite", kJoints3, "part: 'right' joint_position { values: [1, 2, 3] }",
       true, {1, 2, 3}, std::nullopt, std::nullopt, 0},
      {"part ignored on composite", kLeftRight,
       "part: 'left' composite { parts { name: 'left' action { joint_position { values: [1, 2] } } }"
       " parts { name: 'right' action { joint_position { values: [3, 4, 5] } } } }",
       true, {1, 2, 3, 4, 5}, std::nullopt, std::nullopt, 0},
      {"gripper-only", kJoints3, "noop { } gripper { position: 0.02 } t_offset_ns: 40", false, {},
       0.02, std::nullopt, 40},
      {"gripper-only on a part", kLeftRight, "part: 'left' noop { } gripper { position: 1 }", false,
       {}, 1.0, "left", 0},
      {"no joints", "joint_position { }", "joint_position { }", false, {}, std::nullopt,
       std::nullopt, 0},
  };
  for (const FlattenAccept& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionSpace space = space_of(c.space);
    const auto step = flatten_action(pb<v0::Action>(c.action), space, c.ignore_parts);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_EQ(std::vector<double>(step->values.begin(), step->values.end()), c.values);
    EXPECT_EQ(step->gripper, c.gripper);
    EXPECT_EQ(step->t_offset_ns, c.t_offset_ns);
    ASSERT_EQ(step->part.has_value(), c.part.has_value());
    if (c.part) {
      EXPECT_EQ(*step->part, *c.part);
    }
    EXPECT_EQ(step->gripper_only(), c.values.empty() && c.gripper.has_value());
  }
}

TEST(FlattenAction, PartNameIsTheDeclaredSharedString) {
  const ActionSpace space = space_of(kLeftRight);
  const auto step = flatten_action(pb<v0::Action>("part: 'right' joint_position { values: [3, 4, 5] }"),
                                   space, false);
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(step->part->shares_buffer_with(space.composite()->parts[1].name));
  const auto part = declared_part(space, "right");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, &space.composite()->parts[1]);
  EXPECT_EQ(declared_part(space_of(kJoints3), "right").error(), TypesError::unknown_part("right"));
}

TEST(ActionChunk, LeavesNoopMarkersOutAndRecordsTheirPositions) {
  const ActionSpace space = space_of(kLeftRight);
  const auto chunk = ActionChunk::from_pb(pb<v0::ActionChunk>(R"pb(
    actions { composite { parts { name: "left" action { joint_position { values: [1, 2] } } }
                          parts { name: "right" action { joint_position { values: [3, 4, 5] } } } } }
    actions { noop { reason: NOOP_REASON_BYPASS_ACTIVE } }
    actions { part: "left" noop { } gripper { position: 0.5 } t_offset_ns: 20 }
    actions { composite { parts { name: "left" action { noop { } } }
                          parts { name: "right" action { joint_position { values: [3, 4, 5] } } } } }
    actions { part: "right" joint_position { values: [6, 7, 8] } t_offset_ns: 40 }
    horizon_ns: 100 t_emitted_ns: 5 t_obs_ns: 3 seq: 18446744073709551615 source_id: "teleop-1"
  )pb"),
                                          space, false);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
  ASSERT_EQ(chunk->steps.size(), 3u);
  EXPECT_EQ(chunk->steps[0], (Step{std::nullopt, 0, {1, 2, 3, 4, 5}, std::nullopt}));
  EXPECT_EQ(chunk->steps[1], (Step{0.5, 20, {}, SharedStr("left")}));
  EXPECT_EQ(chunk->steps[2], (Step{std::nullopt, 40, {6, 7, 8}, SharedStr("right")}));
  EXPECT_EQ(chunk->noop_indices, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(chunk->width, 5u);
  EXPECT_EQ(chunk->horizon_ns, 100);
  EXPECT_EQ(chunk->t_emitted_ns, 5);
  EXPECT_EQ(chunk->t_obs_ns, 3);
  EXPECT_EQ(chunk->seq, 18446744073709551615u);
  EXPECT_EQ(chunk->source_id, "teleop-1");
  EXPECT_EQ(chunk->provenance, ProvenanceTag{});
  EXPECT_EQ(chunk->provenance.provenance.display(), "policy");
}

TEST(ActionChunk, ConvertsProvenanceAndStopsAtTheFirstError) {
  struct Case {
    const char* name;
    std::string_view space;
    std::string_view chunk;
    std::string_view message;  // empty: accepted
  };
  constexpr Case kCases[] = {
      {"opaque robot, even without actions", kOpaque, "",
       "opaque action spaces are monitor-only and cannot be flattened for execution"},
      {"opaque part without dim", kWithOpaquePart, "actions { part: 'arm' joint_position { values: 1 } }",
       "opaque action spaces are monitor-only and cannot be flattened for execution"},
      {"width before provenance", kOpaque, "provenance { }",
       "opaque action spaces are monitor-only and cannot be flattened for execution"},
      {"bad provenance", kJoints3, "provenance { kind: PROVENANCE_KIND_CUSTOM }",
       "missing required field: ProvenanceTag.custom_name"},
      {"provenance before actions", kJoints3,
       "provenance { kind: 0 } actions { joint_position { values: 1 } }",
       "invalid enum value 0 for ProvenanceKind"},
      {"second action fails", kJoints3,
       "actions { joint_position { values: [1, 2, 3] } } actions { noop { } }"
       " actions { joint_position { values: [1] } } actions { joint_position { values: [1, 2] } }",
       "dimension mismatch: expected 3, got 1"},
      {"empty chunk", kJoints3, "", ""},
      {"opaque space with dim, no actions", kOpaque3, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto chunk = ActionChunk::from_pb(pb<v0::ActionChunk>(c.chunk), space_of(c.space), false);
    if (c.message.empty()) {
      ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
      EXPECT_TRUE(chunk->steps.empty());
    } else {
      ASSERT_FALSE(chunk.has_value());
      EXPECT_EQ(chunk.error().message(), c.message);
    }
  }

  const auto tagged = ActionChunk::from_pb(
      pb<v0::ActionChunk>("provenance { kind: PROVENANCE_KIND_CUSTOM custom_name: 'leader_arm'"
                          " actor { kind: ACTOR_KIND_SITE_OPERATOR id: 's' } bypass_approval: true }"),
      space_of(kJoints3), false);
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->provenance.provenance.display(), "custom:leader_arm");
  ASSERT_NE(tagged->provenance.actor, nullptr);
  EXPECT_EQ(tagged->provenance.actor->kind, ActorKind::SiteOperator);
  EXPECT_TRUE(tagged->provenance.bypass_approval);
}

TEST(UnflattenAction, RejectsUnknownPartsOpaqueSpacesAndWrongWidths) {
  struct Case {
    const char* name;
    std::string_view space;
    std::vector<double> values;
    std::optional<double> gripper;
    std::string_view part;
    std::string message;
  };
  const Case cases[] = {
      {"unknown part", kLeftRight, {1, 2}, std::nullopt, "middle",
       "action references unknown part \"middle\""},
      {"part on non-composite", kJoints3, {1, 2, 3}, std::nullopt, "arm",
       "action references unknown part \"arm\""},
      {"opaque", kOpaque, {1}, std::nullopt, "",
       "opaque action spaces are monitor-only and cannot be flattened for execution"},
      {"opaque gripper-only", kOpaque, {}, 0.5, "",
       "opaque action spaces are monitor-only and cannot be flattened for execution"},
      {"opaque part", kWithOpaquePart, {}, 0.5, "cam",
       "opaque action spaces are monitor-only and cannot be flattened for execution"},
      {"opaque with dim", kOpaque3, {1, 2, 3}, std::nullopt, "",
       "opaque action spaces are monitor-only and cannot be flattened for execution"},
      {"short", kJoints7, {1, 2, 3, 4, 5, 6}, std::nullopt, "", "dimension mismatch: expected 7, got 6"},
      {"long", kEeAbs, {1, 2, 3, 4, 5, 6, 7, 8}, 1.0, "", "dimension mismatch: expected 7, got 8"},
      {"empty without gripper", kTwist, {}, std::nullopt, "", "dimension mismatch: expected 6, got 0"},
      {"whole composite short", kArmTool, {1, 2, 3}, std::nullopt, "",
       "dimension mismatch: expected 14, got 3"},
      {"part rows", kArmTool, {1, 2, 3}, std::nullopt, "tool", "dimension mismatch: expected 7, got 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto action = unflatten_action(c.values, c.gripper, c.part, space_of(c.space));
    ASSERT_FALSE(action.has_value());
    EXPECT_EQ(action.error().message(), c.message);
  }
}

TEST(UnflattenAction, BuildsTheDeclaredTargetArm) {
  const double v[] = {1, 2, 3, 4, 5, 6, 7};
  const auto pose = unflatten_action(v, std::nullopt, "", space_of(kEeAbs));
  ASSERT_TRUE(pose.has_value());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      *pose, pb<v0::Action>("ee_absolute { frame_id: 'ee' position { x: 1 y: 2 z: 3 }"
                            " rotation { w: 4 x: 5 y: 6 z: 7 } }")))
      << pose->DebugString();

  const auto gripper_only = unflatten_action({}, 0.04, "", space_of(kJoints7));
  ASSERT_TRUE(gripper_only.has_value());
  EXPECT_EQ(gripper_only->target_case(), v0::Action::kNoop);
  EXPECT_EQ(gripper_only->noop().reason(), v0::NOOP_REASON_UNSPECIFIED);
  EXPECT_EQ(gripper_only->gripper().position(), 0.04);
  EXPECT_FALSE(gripper_only->gripper().has_effort());
  EXPECT_EQ(gripper_only->t_offset_ns(), 0);

  const double rows[] = {1, 2, 3, 4, 5};
  const auto whole = unflatten_action(rows, 0.5, "", space_of(kLeftRight));
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      *whole, pb<v0::Action>("composite { parts { name: 'left' action { joint_position { values: [1, 2] } } }"
                             " parts { name: 'right' action { joint_position { values: [3, 4, 5] } } } }"
                             " gripper { position: 0.5 }")))
      << whole->DebugString();

  const auto part = unflatten_action(std::span(rows, 2), std::nullopt, "left", space_of(kLeftRight));
  ASSERT_TRUE(part.has_value());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      *part, pb<v0::Action>("part: 'left' joint_position { values: [1, 2] }")))
      << part->DebugString();
}

TEST(UnflattenTarget, ConsumesExactlyTheWidthFromTheCursor) {
  const double v[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::span<const double> cursor(v);
  const ActionSpace twist = space_of(kTwist);
  const auto first = unflatten_target(cursor, twist);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->base_twist().angular().z(), 6);
  EXPECT_EQ(cursor.size(), 2u);
  const auto second = unflatten_target(cursor, twist);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "dimension mismatch: expected 6, got 2");
}

// flatten(unflatten(values, gripper, part)) returns values, gripper and part.
TEST(UnflattenAction, FlatteningItsOutputRoundTrips) {
  struct Case {
    const char* name;
    std::string_view space;
    std::vector<double> values;
    std::optional<double> gripper;
    std::string_view part;
  };
  const Case cases[] = {
      {"joints", kJoints7, {1, 2, 3, 4, 5, 6, 7}, std::nullopt, ""},
      {"velocity + gripper", kVelocity2, {-1, 1}, 0.25, ""},
      {"ee delta", kEeDelta, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, std::nullopt, ""},
      {"ee absolute", kEeAbs, {1, 2, 3, 1, 0, 0, 0}, 0.0, ""},
      {"base twist", kTwist, {1, 0, 0, 0, 0, -1}, std::nullopt, ""},
      {"composite whole + gripper", kArmTool,
       {1, 2, 3, 4, 5, 6, 7, 0.1, 0.2, 0.3, 1, 0, 0, 0}, 0.08, ""},
      {"composite part", kArmTool, {0.1, 0.2, 0.3, 1, 0, 0, 0}, std::nullopt, "tool"},
      {"gripper-only whole", kJoints3, {}, 0.04, ""},
      {"gripper-only part", kArmTool, {}, 0.04, "arm"},
      {"gripper-only composite", kArmTool, {}, 1.0, ""},
      {"no joints", "joint_position { }", {}, std::nullopt, ""},
      {"no joints + gripper", "joint_position { }", {}, 2.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionSpace space = space_of(c.space);
    const auto action = unflatten_action(c.values, c.gripper, c.part, space);
    ASSERT_TRUE(action.has_value()) << action.error().message();
    EXPECT_EQ(action->t_offset_ns(), 0);
    const auto step = flatten_action(*action, space, false);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_EQ(std::vector<double>(step->values.begin(), step->values.end()), c.values);
    EXPECT_EQ(step->gripper, c.gripper);
    EXPECT_EQ(step->part.has_value(), !c.part.empty());
    if (step->part) {
      EXPECT_EQ(*step->part, c.part);
    }
  }
}

TEST(PartsLayout, ExistsOnlyForCompositesOfKnownWidth) {
  EXPECT_EQ(PartsLayout::of(space_of(kJoints3)), nullptr);
  EXPECT_EQ(PartsLayout::of(space_of(kWithOpaquePart)), nullptr);
  const auto layout = PartsLayout::of(space_of(kArmTool));
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->parts(),
            (std::vector<PartsLayout::Part>{{SharedStr("arm"), 7}, {SharedStr("tool"), 7}}));
  EXPECT_EQ(layout->total(), 14u);
}

TEST(PartsLayout, SplitsByPart) {
  const auto layout = PartsLayout::of(space_of(kLeftRight));
  ASSERT_NE(layout, nullptr);
  const std::vector<double> five = {1, 2, 3, 4, 5};
  using Split = std::vector<std::pair<std::string, std::vector<double>>>;
  const auto flat = [](const std::vector<PartsLayout::Slice>& slices) {
    Split out;
    for (const auto& s : slices) out.emplace_back(s.name, std::vector<double>(s.values.begin(), s.values.end()));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<double> values;
    std::optional<std::string_view> part;
    Split expected;
  };
  const Case cases[] = {
      {"whole robot", five, std::nullopt, {{"left", {1, 2}}, {"right", {3, 4, 5}}}},
      {"one part", {7, 8, 9}, "right", {{"right", {7, 8, 9}}}},
      {"gripper-only part", {}, "left", {{"left", {}}}},
      {"gripper-only whole", {}, std::nullopt, {{"left", {}}, {"right", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto split = layout->by_part(c.values, c.part);
    ASSERT_TRUE(split.has_value()) << split.error();
    EXPECT_EQ(flat(*split), c.expected);
  }

  const auto arm_tool = PartsLayout::of(space_of(kArmTool));
  const std::vector<double> thirteen(13, 0.0);
  EXPECT_EQ(arm_tool->by_part(thirteen, std::nullopt).error(),
            "a whole-robot action carries the declared space's 14 rows (its parts concatenated in "
            "declaration order); got 13");
}

TEST(StepValues, SpillsToTheHeapAboveSixteenAndKeepsValues) {
  StepValues v;
  for (int i = 0; i < 16; ++i) v.push_back(i);
  EXPECT_FALSE(v.on_heap());
  v.push_back(16);
  EXPECT_TRUE(v.on_heap());
  v.append({17, 18});
  ASSERT_EQ(v.size(), 19u);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(v[i], i);

  StepValues copy = v;
  EXPECT_EQ(copy, v);
  StepValues moved = std::move(copy);
  EXPECT_EQ(moved, v);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
  StepValues doubled{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  doubled.append(doubled.span());  // reads its own block while it grows
  ASSERT_EQ(doubled.size(), 24u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(doubled[i], i % 12);
  StepValues small{1, 2, 3};
  moved = small;  // back to three values in the old heap block
  EXPECT_EQ(moved, small);
  small = std::move(v);
  EXPECT_EQ(small.size(), 19u);
  EXPECT_NE(small, moved);
}

}  // namespace
}  // namespace ostrel::types
