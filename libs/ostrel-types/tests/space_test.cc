#include "ostrel/types/space.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pb_text.h"

namespace ostrel::types {
namespace {

using testing::pb;

struct RejectCase {
  const char* name;
  std::string_view robot;  // protobuf text of a RobotDescription
  std::string_view message;
};

// Every rejection path of the robot conversion, in the order the rules run.
constexpr RejectCase kRejects[] = {
    {"no action space", "name: 'r'", "missing required field: RobotDescription.action_space"},
    {"no arm", "action_space { rate_hz: 10 }", "missing required field: ActionSpace.space"},
    // ee_delta
    {"delta frame before rotation", "action_space { ee_delta { } rate_hz: 10 }",
     "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"},
    {"delta rotation unspecified",
     "action_space { ee_delta { frame_id: 'ee' delta_frame: DELTA_FRAME_BASE } rate_hz: 10 }",
     "rotation_encoding must be declared, never guessed (is UNSPECIFIED)"},
    {"delta rotation 7",
     "action_space { ee_delta { frame_id: 'ee' rotation_encoding: 7 delta_frame: 1 } rate_hz: 10 }",
     "invalid enum value 7 for rotation_encoding"},
    {"delta rotation -1",
     "action_space { ee_delta { frame_id: 'ee' rotation_encoding: -1 delta_frame: 1 } rate_hz: 10 }",
     "invalid enum value -1 for rotation_encoding"},
    {"rotation before delta frame",
     "action_space { ee_delta { frame_id: 'ee' rotation_encoding: 9 delta_frame: 3 } rate_hz: 10 }",
     "invalid enum value 9 for rotation_encoding"},
    {"delta frame unspecified",
     "action_space { ee_delta { frame_id: 'ee' rotation_encoding: 2 } rate_hz: 10 }",
     "delta_frame must be declared, never guessed (is UNSPECIFIED)"},
    {"delta frame 3",
     "action_space { ee_delta { frame_id: 'ee' rotation_encoding: 2 delta_frame: 3 } rate_hz: 10 }",
     "invalid enum value 3 for delta_frame"},
    {"delta frame -2",
     "action_space { ee_delta { frame_id: 'ee' rotation_encoding: 2 delta_frame: -2 } rate_hz: 10 }",
     "invalid enum value -2 for delta_frame"},
    // ee_absolute, base_twist
    {"absolute empty frame", "action_space { ee_absolute { rotation_encoding: 6 } rate_hz: 10 }",
     "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"},
    {"absolute rotation unspecified", "action_space { ee_absolute { frame_id: 'ee' } rate_hz: 10 }",
     "rotation_encoding must be declared, never guessed (is UNSPECIFIED)"},
    {"absolute rotation 8",
     "action_space { ee_absolute { frame_id: 'ee' rotation_encoding: 8 } rate_hz: 10 }",
     "invalid enum value 8 for rotation_encoding"},
    {"twist empty frame", "action_space { base_twist { max_linear_mps: 1 } rate_hz: 10 }",
     "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"},
    // composite
    {"empty composite", "action_space { composite { } rate_hz: 10 }",
     "missing required field: Composite.parts"},
    {"unnamed part", "action_space { composite { parts { space { opaque { } } } } rate_hz: 10 }",
     "missing required field: Composite.Part.name"},
    {"duplicate part",
     "action_space { composite { parts { name: 'left' space { opaque {} } }"
     " parts { name: 'left' space { opaque {} } } } rate_hz: 10 }",
     "duplicate composite part name \"left\""},
    {"duplicate before missing space",
     "action_space { composite { parts { name: 'left' space { opaque {} } }"
     " parts { name: 'left' } } rate_hz: 10 }",
     "duplicate composite part name \"left\""},
    {"part without space", "action_space { composite { parts { name: 'left' } } rate_hz: 10 }",
     "missing required field: Composite.Part.space"},
    {"nested composite named",
     "action_space { composite { parts { name: 'left' space { composite { } } } } rate_hz: 10 }",
     "Composite nesting depth is pinned to 1 in v0 (part \"left\" is itself composite)"},
    {"part error is not named",
     "action_space { composite { parts { name: 'arm' space { ee_absolute { rotation_encoding: 1 } } } }"
     " rate_hz: 10 }",
     "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"},
    {"part gripper without kind",
     "action_space { composite { parts { name: 'arm' space { opaque {} gripper {} } } } rate_hz: 10 }",
     "missing required field: GripperSpec.kind"},
    {"part error before top rate",
     "action_space { composite { parts { name: 'arm' space { ee_absolute { } } } } rate_hz: 0 }",
     "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"},
    // rate, chunking, gripper
    {"rate 0", "action_space { opaque { } }", "invalid rate_hz: must be > 0 at the top level"},
    {"rate negative", "action_space { opaque { } rate_hz: -5 }",
     "invalid rate_hz: must be > 0 at the top level"},
    {"rate NaN", "action_space { opaque { } rate_hz: nan }",
     "invalid rate_hz: must be > 0 at the top level"},
    {"rate before chunking", "action_space { opaque { } chunking { replan: 4 } }",
     "invalid rate_hz: must be > 0 at the top level"},
    {"replan 4", "action_space { opaque { } rate_hz: 10 chunking { replan: 4 } }",
     "invalid enum value 4 for replan"},
    {"replan -1", "action_space { opaque { } rate_hz: 10 chunking { replan: -1 } }",
     "invalid enum value -1 for replan"},
    {"replan before interpolation",
     "action_space { opaque { } rate_hz: 10 chunking { replan: 5 interpolation: 5 } }",
     "invalid enum value 5 for replan"},
    {"interpolation 4", "action_space { opaque { } rate_hz: 10 chunking { interpolation: 4 } }",
     "invalid enum value 4 for interpolation"},
    {"chunking before gripper",
     "action_space { opaque { } rate_hz: 10 chunking { interpolation: 4 } gripper { } }",
     "invalid enum value 4 for interpolation"},
    {"gripper without kind", "action_space { opaque { } rate_hz: 10 gripper { } }",
     "missing required field: GripperSpec.kind"},
    // grants
    {"verb 0", "action_space { opaque { } rate_hz: 10 } grants { }", "invalid enum value 0 for Verb"},
    {"verb 6", "action_space { opaque { } rate_hz: 10 } grants { verb: 6 }",
     "invalid enum value 6 for Verb"},
    {"verb -1", "action_space { opaque { } rate_hz: 10 } grants { verb: -1 }",
     "invalid enum value -1 for Verb"},
    {"send interface 0",
     "action_space { opaque { } rate_hz: 10 } grants { verb: VERB_SEND send_interfaces: [1, 0, 9] }",
     "invalid enum value 0 for SpaceKind"},
    {"send interface 8", "action_space { opaque { } rate_hz: 10 } grants { verb: 1 send_interfaces: 8 }",
     "invalid enum value 8 for SpaceKind"},
    {"verb before interfaces", "action_space { opaque { } rate_hz: 10 } grants { send_interfaces: 0 }",
     "invalid enum value 0 for Verb"},
    {"first bad grant wins",
     "action_space { opaque { } rate_hz: 10 } grants { verb: VERB_HOLD } grants { verb: 7 }"
     " grants { verb: 0 }",
     "invalid enum value 7 for Verb"},
    {"space before grants", "action_space { opaque { } } grants { verb: 0 }",
     "invalid rate_hz: must be > 0 at the top level"},
};

TEST(RobotDescription, RejectsWithTheFirstViolatedRule) {
  for (const RejectCase& c : kRejects) {
    SCOPED_TRACE(c.name);
    const auto robot = RobotDescription::from_pb(pb<v0::RobotDescription>(c.robot));
    ASSERT_FALSE(robot.has_value());
    EXPECT_EQ(robot.error().message(), c.message);
  }
}

TEST(ActionSpace, CompositeBelowTheTopIsNestedWithoutAName) {
  const auto space = ActionSpace::from_pb_at_depth(
      pb<v0::ActionSpace>("composite { parts { name: 'a' space { opaque {} } } }"), 1);
  ASSERT_FALSE(space.has_value());
  EXPECT_EQ(space.error(), TypesError::nested_composite("<nested>"));
  EXPECT_EQ(space.error().message(),
            "Composite nesting depth is pinned to 1 in v0 (part \"<nested>\" is itself composite)");
}

TEST(RobotDescription, CopiesDeclaredFields) {
  const auto robot = RobotDescription::from_pb(pb<v0::RobotDescription>(R"pb(
    name: "arm-7" robot_id: "r-1" cell_id: "c-9"
    action_space {
      ee_delta { frame_id: "tool" rotation_encoding: ROTATION_ENCODING_QUAT_WXYZ
                 delta_frame: DELTA_FRAME_BODY max_linear_step_m: -0.5 }
      rate_hz: 50
      chunking { horizon_steps: 0 replan: REPLAN_POLICY_BLEND interpolation: INTERPOLATION_CUBIC }
      gripper { parallel { open_value: 0.08 closed_value: 0 action_dim: -1 } }
    }
    grants { verb: VERB_SEND send_interfaces: [SPACE_KIND_EE_POSE_DELTA, SPACE_KIND_OPAQUE] }
    grants { verb: VERB_ESTOP declared_latency_bound_ns: 0 hardware: true }
    grants { verb: VERB_HOLD send_interfaces: SPACE_KIND_COMPOSITE }
    cameras { name: "wrist" } vendor { key: "k" value: "v" }
  )pb"));
  ASSERT_TRUE(robot.has_value()) << robot.error().message();
  EXPECT_EQ(robot->name, "arm-7");
  EXPECT_EQ(robot->robot_id, "r-1");
  EXPECT_EQ(robot->cell_id, "c-9");
  const ActionSpace& s = robot->action_space;
  EXPECT_EQ(s.spec, SpaceSpec(EePoseDelta{"tool", RotationEncoding::QuatWxyz, DeltaFrame::Body, -0.5,
                                          std::nullopt}));
  EXPECT_EQ(s.rate_hz, 50);
  EXPECT_EQ(s.horizon_steps, 1u);
  EXPECT_EQ(s.replan, ReplanPolicy::Blend);
  EXPECT_EQ(s.interpolation, Interpolation::Cubic);
  EXPECT_EQ(s.gripper, GripperKind(ParallelGripper{0.08, 0, -1}));
  EXPECT_EQ(s.kind(), SpaceKind::EePoseDelta);
  ASSERT_EQ(robot->grants.size(), 3u);
  EXPECT_EQ(robot->grants[0], (Grant{std::nullopt, {SpaceKind::EePoseDelta, SpaceKind::Opaque}, false,
                                     Verb::Send}));
  // A present zero latency bound is a real declaration.
  EXPECT_EQ(robot->grants[1], (Grant{0, {}, true, Verb::Estop}));
  EXPECT_EQ(robot->grants[2], (Grant{std::nullopt, {SpaceKind::Composite}, false, Verb::Hold}));
  EXPECT_EQ(Grant::from_pb(robot->grants[1].to_pb()), robot->grants[1]);
}

TEST(ActionSpace, ChunkingDefaultsAndEnumMapping) {
  struct Case {
    std::string_view chunking;
    std::uint32_t horizon;
    ReplanPolicy replan;
    Interpolation interpolation;
  };
  constexpr Case kCases[] = {
      {"", 1, ReplanPolicy::Immediate, Interpolation::Hold},
      {"chunking { }", 1, ReplanPolicy::Immediate, Interpolation::Hold},
      {"chunking { horizon_steps: 16 replan: 1 interpolation: 1 }", 16, ReplanPolicy::Immediate,
       Interpolation::Hold},
      {"chunking { horizon_steps: 4294967295 replan: 2 interpolation: 2 }", 4294967295u,
       ReplanPolicy::ChunkBoundary, Interpolation::Linear},
      {"chunking { replan: 3 interpolation: 3 }", 1, ReplanPolicy::Blend, Interpolation::Cubic},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chunking);
    const auto s = ActionSpace::from_pb(
        pb<v0::ActionSpace>("opaque { } rate_hz: 1 " + std::string(c.chunking)));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->horizon_steps, c.horizon);
    EXPECT_EQ(s->replan, c.replan);
    EXPECT_EQ(s->interpolation, c.interpolation);
  }
}

TEST(ActionSpace, CompositePartsKeepOrderOwnSemanticsAndUncheckedRates) {
  const auto s = ActionSpace::from_pb(pb<v0::ActionSpace>(R"pb(
    composite {
      parts { name: "right" space { joint_position { joints { name: "j0" min_position: 1 max_position: -1 } joints { } } } }
      parts { name: "base" space { base_twist { frame_id: "odom" max_angular_radps: 2 } rate_hz: -3 } }
      parts { name: "left" space { opaque { format_hint: "x" } rate_hz: nan
                                   chunking { horizon_steps: 8 replan: 2 } gripper { suction { } } } }
      parts { name: "hand" space { joint_velocity { } gripper { dexterous { joints { name: "f" max_effort: 0 } } } } }
    }
    rate_hz: 30
  )pb"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const Composite* c = s->composite();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->parts.size(), 4u);
  EXPECT_EQ(c->parts[0].name, "right");
  EXPECT_EQ(c->parts[1].name, "base");
  EXPECT_EQ(c->parts[2].name, "left");
  EXPECT_EQ(c->parts[0].space.spec,
            SpaceSpec(JointPosition{{{"j0", 1.0, -1.0, std::nullopt, std::nullopt}, {}}}));
  EXPECT_EQ(c->parts[1].space.spec, SpaceSpec(BaseTwist{"odom", std::nullopt, 2.0}));
  EXPECT_EQ(c->parts[1].space.rate_hz, -3);
  EXPECT_TRUE(std::isnan(c->parts[2].space.rate_hz));
  EXPECT_EQ(c->parts[2].space.horizon_steps, 8u);
  EXPECT_EQ(c->parts[2].space.replan, ReplanPolicy::ChunkBoundary);
  EXPECT_EQ(c->parts[2].space.gripper, GripperKind(SuctionGripper{}));
  EXPECT_EQ(c->parts[3].space.gripper,
            GripperKind(DexterousGripper{{{"f", std::nullopt, std::nullopt, std::nullopt, 0.0}}}));
  EXPECT_EQ(c->find("left"), &c->parts[2]);
  EXPECT_EQ(c->find("lef"), nullptr);
}

TEST(ActionSpace, WidthsAndDeltaContainment) {
  struct Case {
    const char* name;
    std::string_view space;
    std::optional<std::size_t> width;
    bool contains_delta;
  };
  constexpr Case kCases[] = {
      {"7 joints + ee_absolute",
       "composite { parts { name: 'arm' space { joint_position { joints{} joints{} joints{} joints{}"
       " joints{} joints{} joints{} } } } parts { name: 'tool' space { ee_absolute { frame_id: 'ee'"
       " rotation_encoding: ROTATION_ENCODING_AXIS_ANGLE } } } }",
       14, false},
      {"opaque part without dim",
       "composite { parts { name: 'arm' space { joint_position { joints{} } } }"
       " parts { name: 'cam' space { opaque { } } } }",
       std::nullopt, false},
      {"opaque part with dim",
       "composite { parts { name: 'arm' space { joint_position { joints{} } } }"
       " parts { name: 'cam' space { opaque { dim: 3 } } } }",
       4, false},
      {"delta second part",
       "composite { parts { name: 'base' space { base_twist { frame_id: 'odom' } } }"
       " parts { name: 'arm' space { ee_delta { frame_id: 'ee' rotation_encoding: 2"
       " delta_frame: 1 } } } }",
       12, true},
      {"opaque dim 12", "opaque { dim: 12 }", 12, false},
      {"opaque dim 0", "opaque { dim: 0 }", 0, false},
      {"opaque", "opaque { }", std::nullopt, false},
      {"no joints", "joint_position { }", 0, false},
      {"velocity", "joint_velocity { joints{} joints{} }", 2, false},
      {"ee_delta", "ee_delta { frame_id: 'ee' rotation_encoding: 6 delta_frame: 2 }", 6, true},
      {"ee_absolute quat xyzw", "ee_absolute { frame_id: 'ee' rotation_encoding: 5 }", 7, false},
      {"base twist + gripper", "base_twist { frame_id: 'odom' } gripper { parallel { } }", 6, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto s = ActionSpace::from_pb(pb<v0::ActionSpace>(std::string(c.space) + " rate_hz: 10"));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->dims(), c.width);
    EXPECT_EQ(s->contains_delta(), c.contains_delta);
  }
}

TEST(ActionSpace, CloneSharesEveryText) {
  const auto s = ActionSpace::from_pb(pb<v0::ActionSpace>(R"pb(
    composite {
      parts { name: "arm" space { joint_position { joints { name: "shoulder" } } gripper { dexterous { joints { name: "thumb" } } } } }
      parts { name: "tool" space { ee_delta { frame_id: "ee" rotation_encoding: 1 delta_frame: 1 } } }
      parts { name: "cam" space { opaque { format_hint: "h264" } } }
    }
    rate_hz: 10
  )pb"));
  ASSERT_TRUE(s.has_value());
  const ActionSpace clone = *s;  // NOLINT(performance-unnecessary-copy-initialization)
  ASSERT_EQ(clone, *s);
  const auto& a = s->composite()->parts;
  const auto& b = clone.composite()->parts;
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(b[i].name.shares_buffer_with(a[i].name));
  EXPECT_TRUE(std::get<JointPosition>(b[0].space.spec)
                  .joints[0]
                  .name.shares_buffer_with(std::get<JointPosition>(a[0].space.spec).joints[0].name));
  EXPECT_TRUE(std::get<DexterousGripper>(*b[0].space.gripper)
                  .joints[0]
                  .name.shares_buffer_with(std::get<DexterousGripper>(*a[0].space.gripper).joints[0].name));
  EXPECT_TRUE(std::get<EePoseDelta>(b[1].space.spec)
                  .frame_id.shares_buffer_with(std::get<EePoseDelta>(a[1].space.spec).frame_id));
  EXPECT_TRUE(std::get<Opaque>(b[2].space.spec)
                  .format_hint.shares_buffer_with(std::get<Opaque>(a[2].space.spec).format_hint));
}

}  // namespace
}  // namespace ostrel::types
