// Steps of up to 16 values must flatten, copy and move without touching the
// heap (the intake path flattens every intervention step). This binary
// replaces the global allocation functions with counting ones, so it runs
// apart from the other suites.
#include <cstddef>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "ostrel/testing/alloc_counter.h"
#include "ostrel/types/action.h"
#include "../pb_text.h"

namespace ostrel::types {
namespace {

using testing::pb;

class AllocationCount {
 public:
  AllocationCount() : start_(ostrel::testing::allocations()) {}
  long operator()() const { return static_cast<long>(ostrel::testing::allocations() - start_); }

 private:
  std::size_t start_;
};

std::string joints_space(int n) {
  std::string text = "joint_position {";
  for (int i = 0; i < n; ++i) text += " joints { name: 'j" + std::to_string(i) + "' }";
  return text + " } rate_hz: 100";
}

std::string joints_action(int n) {
  std::string text = "joint_position {";
  for (int i = 0; i < n; ++i) text += " values: " + std::to_string(i);
  return text + " } gripper { position: 0.5 } t_offset_ns: 10";
}

TEST(StepAllocation, CounterSeesHeapSteps) {
  AllocationCount count;
  StepValues v;
  for (int i = 0; i < 17; ++i) v.push_back(i);
  EXPECT_EQ(count(), 1);
}

TEST(StepAllocation, SixteenValuesFlattenCopyAndMoveWithoutTheHeap) {
  const auto space = ActionSpace::from_pb(pb<v0::ActionSpace>(joints_space(16)));
  ASSERT_TRUE(space.has_value());
  const auto action = pb<v0::Action>(joints_action(16));
  const auto noop = pb<v0::Action>("noop { } gripper { position: 1 }");

  AllocationCount count;
  auto step = flatten_action(action, *space, false);
  auto gripper_only = flatten_action(noop, *space, false);
  Step copy = *step;
  Step moved = std::move(copy);
  copy = moved;
  const long allocations = count();

  ASSERT_TRUE(step.has_value());
  ASSERT_TRUE(gripper_only.has_value());
  EXPECT_EQ(step->values.size(), 16u);
  EXPECT_EQ(moved, *step);
  EXPECT_EQ(allocations, 0);
}

TEST(StepAllocation, PartAddressedStepsShareThePartName) {
  const auto space = ActionSpace::from_pb(pb<v0::ActionSpace>(
      "composite { parts { name: 'left_arm_with_a_long_name' space { " + joints_space(7) +
      " } } parts { name: 'right' space { " + joints_space(9) + " } } } rate_hz: 50"));
  ASSERT_TRUE(space.has_value());
  const auto action = pb<v0::Action>("part: 'left_arm_with_a_long_name' " + joints_action(7));
  std::string whole_text = "composite { parts { name: 'right' action { " + joints_action(9) +
                           " } } parts { name: 'left_arm_with_a_long_name' action { " +
                           joints_action(7) + " } } }";
  const auto whole = pb<v0::Action>(whole_text);

  AllocationCount count;
  auto part_step = flatten_action(action, *space, false);
  auto whole_step = flatten_action(whole, *space, false);
  const long allocations = count();

  ASSERT_TRUE(part_step.has_value());
  ASSERT_TRUE(whole_step.has_value());
  EXPECT_EQ(*part_step->part, "left_arm_with_a_long_name");
  EXPECT_EQ(whole_step->values.size(), 16u);
  EXPECT_EQ(allocations, 0);
}

TEST(StepAllocation, SeventeenValuesTakeOneHeapBlock) {
  const auto space = ActionSpace::from_pb(pb<v0::ActionSpace>(joints_space(17)));
  ASSERT_TRUE(space.has_value());
  const auto action = pb<v0::Action>(joints_action(17));
  AllocationCount count;
  auto step = flatten_action(action, *space, false);
  const long allocations = count();
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(allocations, 1);
}

}  // namespace
}  // namespace ostrel::types
