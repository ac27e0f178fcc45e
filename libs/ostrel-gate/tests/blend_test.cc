/*
 * Checks blend_step and BlendSchedule with tables of cases. blend_step takes an optional origin, a
 * target, an interpolation and a progress, and returns either a blended OwnedAction or nothing.
 * Each case compares the values element by element, then the gripper, then the part. The schedule
 * cases read progress at a given time, including times whose distance from the start does not fit
 * in 64 bits. cross_fade is checked to give none for a window that is not positive.
 */
#include "ostrel/gate/blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::gate {
namespace {

// A part is set only when one is given, so the unset part stands for what the case names call a
// whole action, with no part.
OwnedAction act(std::vector<double> values, std::optional<double> gripper = {},
                std::optional<const char*> part = {}) {
  OwnedAction a;
  a.values = types::StepValues(std::span<const double>(values));
  a.gripper = gripper;
  if (part) a.part = types::SharedStr(*part);
  return a;
}

using BI = BlendInterpolation;

TEST(BlendStepTest, Cases) {
  struct Case {
    std::string name;
    std::optional<OwnedAction> origin;
    OwnedAction target;
    BI interpolation;
    float progress;
    std::optional<OwnedAction> expect;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The cubic expectations follow 3p² − 2p³. At p = 0.25 that is 0.0625 × 2.5 = 0.15625, so the
  // origin 0 and target 4 give 0.625, and 8 gives 1.25. In the gripper cases a gripper on one side
  // only is copied unchanged. An absent expectation means blend_step must return nothing, as with
  // 7 origin values against 6 target values.
  const std::vector<Case> cases = {
      {"linear at 0.25", act({0, 0}), act({4, 8}), BI::Linear, 0.25f, act({1, 2})},
      {"cubic at 0.5 is the midpoint", act({0, 0}), act({4, 8}), BI::Cubic, 0.5f, act({2, 4})},
      {"cubic at 0.25 eases in", act({0, 0}), act({4, 8}), BI::Cubic, 0.25f, act({0.625, 1.25})},
      {"hold keeps the origin below 1", act({0, 0}), act({4, 8}), BI::Hold, 0.99f, act({0, 0})},
      {"hold reaches the target at 1", act({0, 0}), act({4, 8}), BI::Hold, 1.0f, act({4, 8})},
      {"no interpolation jumps to the target", act({0, 0}), act({4, 8}), BI::None, 0.3f, act({4, 8})},
      {"progress above 1 clamps", act({0, 0}), act({4, 8}), BI::Linear, 3.0f, act({4, 8})},
      {"negative progress clamps", act({0, 0}), act({4, 8}), BI::Linear, -1.0f, act({0, 0})},
      {"NaN progress counts as 0", act({0, 0}), act({4, 8}), BI::Linear, nan, act({0, 0})},
      {"dimension mismatch", act({0, 0, 0, 0, 0, 0, 0}), act({1, 1, 1, 1, 1, 1}), BI::Linear, 0.5f, {}},
      {"different parts", act({0, 0}, {}, "left"), act({4, 8}, {}, "right"), BI::Linear, 0.5f, {}},
      {"same part blends", act({0, 0}, {}, "left"), act({4, 8}, {}, "left"), BI::Linear, 0.5f,
       act({2, 4}, {}, "left")},
      {"a part origin and a whole target of equal width blend, as the target", act({0, 0}, {}, "left"),
       act({4, 8}), BI::Linear, 0.5f, act({2, 4})},
      {"no origin: a whole target passes unchanged", {}, act({4, 8}, 1.0), BI::Linear, 0.5f, act({4, 8}, 1.0)},
      {"no origin: a part target cannot blend", {}, act({4, 8}, {}, "left"), BI::Linear, 0.5f, {}},
      {"no origin: a gripper-only part target passes", {}, act({}, 0.5, "left"), BI::Linear, 0.5f,
       act({}, 0.5, "left")},
      {"gripper-only target blends the gripper alone", act({1, 2, 3}, 0.0), act({}, 1.0), BI::Linear, 0.5f,
       act({}, 0.5)},
      {"an empty target without a gripper must match the origin's width", act({1, 2, 3}, 0.0), act({}),
       BI::Linear, 0.5f, {}},
      {"grippers on both sides blend", act({0}, 0.0), act({2}, 0.08), BI::Linear, 0.5f, act({1}, 0.04)},
      {"only the target's gripper is kept", act({0}), act({2}, 0.08), BI::Linear, 0.5f, act({1}, 0.08)},
      {"only the origin's gripper is kept", act({0}, 0.02), act({2}), BI::Linear, 0.5f, act({1}, 0.02)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // has_value is asserted before anything else, so expect is dereferenced only when both sides
    // hold a value.
    const std::optional<OwnedAction> got = blend_step(c.origin, c.target, c.interpolation, c.progress);
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (!got) continue;
    // Sizes are asserted before the loop so that the index never runs past the expected values.
    ASSERT_EQ(got->values.size(), c.expect->values.size());
    for (std::size_t i = 0; i < got->values.size(); ++i) EXPECT_DOUBLE_EQ(got->values[i], c.expect->values[i]);
    ASSERT_EQ(got->gripper.has_value(), c.expect->gripper.has_value());
    if (got->gripper) {
      EXPECT_DOUBLE_EQ(*got->gripper, *c.expect->gripper);
    }
    // Parts are compared even when neither side names one; two unset parts must compare equal.
    EXPECT_EQ(got->part, c.expect->part);
  }
}

TEST(BlendScheduleTest, Progress) {
  // Pairing kMin with kMax makes now minus start overflow int64 in both directions. Progress must
  // still come out as 1 and 0.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    BlendSchedule schedule;
    std::int64_t now;
    float expect;
  };
  // Fields are {start, duration, interpolation}. For halfway, (150 − 100) / 100 = 0.5. A zero or
  // negative duration, or None, reports 1, meaning the target at once.
  const Case cases[] = {
      {"zero duration never blends", {100, 0, BI::Linear}, 100, 1.0f},
      {"negative duration never blends", {100, -5, BI::Linear}, 100, 1.0f},
      {"no interpolation never blends", {100, 100, BI::None}, 100, 1.0f},
      {"halfway", {100, 100, BI::Linear}, 150, 0.5f},
      {"before the start", {100, 100, BI::Linear}, 50, 0.0f},
      {"after the end", {100, 100, BI::Linear}, 250, 1.0f},
      {"elapsed time beyond 64 bits", {kMin, 100, BI::Linear}, kMax, 1.0f},
      {"negative elapsed time beyond 64 bits", {kMax, 100, BI::Linear}, kMin, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact float equality is used because 0, 0.5 and 1 are exactly representable.
    EXPECT_EQ(c.schedule.progress(c.now), c.expect);
  }
}

TEST(BlendScheduleTest, CrossFadeNeedsAPositiveWindow) {
  EXPECT_EQ(BlendSchedule::cross_fade(5, 0, types::Interpolation::Linear), BlendSchedule::none());
  EXPECT_EQ(BlendSchedule::cross_fade(5, -1, types::Interpolation::Linear), BlendSchedule::none());
  // A positive window keeps its start and duration, and the types interpolation is mapped to the
  // blend one.
  EXPECT_EQ(BlendSchedule::cross_fade(5, 100, types::Interpolation::Cubic), (BlendSchedule{5, 100, BI::Cubic}));
  // These two lines pin the underlying enum values: Hold is 0 and Linear is 1.
  EXPECT_EQ(static_cast<int>(blend_interpolation(types::Interpolation::Hold)), 0);
  EXPECT_EQ(static_cast<int>(blend_interpolation(types::Interpolation::Linear)), 1);
}

}  // namespace
}  // namespace ostrel::gate
