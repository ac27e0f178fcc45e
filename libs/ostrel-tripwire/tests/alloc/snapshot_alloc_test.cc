// Snapshots of up to 32 joints are built, copied and moved without touching
// the heap (the source copies one per period), and a quiet evaluation
// allocates nothing. This
// binary replaces the global allocation functions to count every heap
// allocation; it holds no other tests.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ostrel/testing/alloc_counter.h"
#include "ostrel/tripwire/evaluator.h"

namespace ostrel::tripwire {
namespace {

using ::ostrel::testing::allocations;

std::array<double, 33> joint_values() {
  std::array<double, 33> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.01 * static_cast<double>(i);
  return v;
}

TEST(SnapshotAllocTest, ThirtyTwoJointsStayInline) {
  const std::array<double, 33> values = joint_values();
  const std::span<const double> thirty_two(values.data(), JointPositions::kInline);

  const std::size_t before = allocations();
  ObsSnapshot snapshot;
  snapshot.t_ns = 42;
  snapshot.joint_positions.assign(thirty_two);
  ObsSnapshot copy = snapshot;
  ObsSnapshot moved = std::move(copy);
  ObsSnapshot assigned;
  assigned = moved;
  std::optional<ObsSnapshot> returned(assigned);  // what a source hands back
  EXPECT_EQ(allocations(), before);
  EXPECT_EQ(*returned, snapshot);

  // The count does see a spill.
  const std::size_t before_spill = allocations();
  ObsSnapshot big;
  big.joint_positions.assign(std::span<const double>(values));
  const ObsSnapshot big_copy = big;
  EXPECT_EQ(allocations(), before_spill + 2);
  EXPECT_EQ(big_copy.joint_positions.size(), 33u);
}

TEST(SnapshotAllocTest, QuietEvaluationDoesNotAllocate) {
  const Evaluator evaluator(
      {
          Tripwire{"elbow", types::Verb::Hold, JointLimitMargin{0.1, std::vector<JointLimit>(32, {-3.0, 3.0})}},
          Tripwire{"squeeze", types::Verb::Hold, ForceOver{50.0}},
          Tripwire{"stale", types::Verb::Estop, ObservationStale{100'000'000}},
          Tripwire{"table", types::Verb::Home, WorkspaceBox{{-1, -1, -1}, {1, 1, 1}}},
      },
      std::make_shared<types::ManualClock>(), std::chrono::milliseconds(10), ShutdownToken());
  const std::array<double, 33> values = joint_values();
  ObsSnapshot snapshot;
  snapshot.t_ns = 1'000'000;
  snapshot.force = 5.0;
  snapshot.ee_position = std::array<double, 3>{0.1, 0.2, 0.3};
  snapshot.joint_positions.assign(std::span<const double>(values.data(), JointPositions::kInline));

  const std::size_t before = allocations();
  const Fires fires = evaluator.evaluate(snapshot, 2'000'000);
  EXPECT_EQ(allocations(), before);
  EXPECT_TRUE(fires.empty());
}

}  // namespace
}  // namespace ostrel::tripwire
