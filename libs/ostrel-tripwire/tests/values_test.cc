// The inline-storage containers: JointPositions (snapshots) and Fires
// (evaluation results). Each size is taken through every copy and move, on
// both sides of the inline limit, so that a slot left behind, freed twice or
// read uninitialised shows up (most clearly under ASan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/tripwire/snapshot.h"
#include "ostrel/tripwire/tripwire.h"
#include "tripwire_builders.h"

namespace ostrel::tripwire {
namespace {

using testing::kNaN;

std::vector<double> ramp(std::size_t n, double start) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i) * 0.5;
  return v;
}

constexpr std::size_t kJointSizes[] = {0, 1, JointPositions::kInline, JointPositions::kInline + 1, 70};

TEST(JointPositionsTest, CopiesAndMovesKeepEveryValue) {
  for (std::size_t n : kJointSizes) {
    for (std::size_t other_n : kJointSizes) {
      SCOPED_TRACE(::testing::Message() << n << " values over " << other_n);
      const std::vector<double> values = ramp(n, 1.0);
      const JointPositions original{std::span<const double>(values)};
      EXPECT_EQ(original.on_heap(), n > JointPositions::kInline);
      ASSERT_EQ(original.size(), n);
      EXPECT_TRUE(std::ranges::equal(original.span(), values));

      const JointPositions copy(original);
      EXPECT_EQ(copy, original);

      const std::vector<double> other_values = ramp(other_n, -3.0);
      JointPositions assigned{std::span<const double>(other_values)};
      assigned = copy;
      EXPECT_EQ(assigned, original);

      JointPositions source(original);
      JointPositions moved_into{std::span<const double>(other_values)};
      moved_into = std::move(source);
      EXPECT_EQ(moved_into, original);
      EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)

      JointPositions moved(std::move(moved_into));
      EXPECT_EQ(moved, original);
      EXPECT_TRUE(moved_into.empty());  // NOLINT(bugprone-use-after-move)
    }
  }
}

TEST(JointPositionsTest, NaNNeverComparesEqual) {
  EXPECT_NE(JointPositions({1.0, kNaN}), JointPositions({1.0, kNaN}));
  EXPECT_NE(JointPositions({1.0}), JointPositions({1.0, 2.0}));
}

// Details longer than any small-string buffer, so every fire owns heap text.
Fires fires_of(std::size_t n, const char* tag) {
  Fires fires;
  for (std::size_t i = 0; i < n; ++i) {
    fires.push_back(TripwireFire{tag, std::string(40, 'a' + static_cast<char>(i)), types::Verb::Hold,
                                 static_cast<std::int64_t>(i), i});
  }
  return fires;
}

constexpr std::size_t kFireCounts[] = {0, 1, Fires::kInline, Fires::kInline + 1, 5};

TEST(FiresTest, CopiesAndMovesKeepEveryFire) {
  for (std::size_t n : kFireCounts) {
    for (std::size_t other_n : kFireCounts) {
      SCOPED_TRACE(::testing::Message() << n << " fires over " << other_n);
      const Fires original = fires_of(n, "original");
      EXPECT_EQ(original.on_heap(), n > Fires::kInline);
      ASSERT_EQ(original.size(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(original[i].tripwire, i);

      const Fires copy(original);
      EXPECT_EQ(copy, original);

      Fires assigned = fires_of(other_n, "other");
      assigned = copy;
      EXPECT_EQ(assigned, original);

      Fires source(original);
      Fires moved_into = fires_of(other_n, "other");
      moved_into = std::move(source);
      EXPECT_EQ(moved_into, original);
      EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)

      Fires moved(std::move(moved_into));
      EXPECT_EQ(moved, original);
      EXPECT_TRUE(moved_into.empty());  // NOLINT(bugprone-use-after-move)

      // A cleared list refills from the inline slots.
      moved.clear();
      EXPECT_TRUE(moved.empty());
      EXPECT_FALSE(moved.on_heap());
      moved.push_back(original.empty() ? TripwireFire{} : original[0]);
      EXPECT_EQ(moved.size(), 1u);
    }
  }
}

TEST(FiresTest, SelfAssignmentKeepsTheFires) {
  for (std::size_t n : kFireCounts) {
    SCOPED_TRACE(n);
    Fires fires = fires_of(n, "self");
    const Fires& alias = fires;
    fires = alias;
    EXPECT_EQ(fires, fires_of(n, "self"));
  }
}

}  // namespace
}  // namespace ostrel::tripwire
