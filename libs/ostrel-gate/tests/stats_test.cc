#include "ostrel/gate/stats.h"

#include <gtest/gtest.h>

namespace ostrel::gate {
namespace {

TEST(TickStatsTest, FirstTickRecordsNoIntervalAndTheRingWraps) {
  TickStats stats;
  EXPECT_FALSE(stats.last_tick().has_value());
  stats.record(1000);
  EXPECT_EQ(stats.last_tick(), 1000u);
  EXPECT_EQ(stats.counter(), 0u) << "the first tick has no predecessor";
  // 129 intervals: the 129th (length 129) overwrites slot 0.
  std::int64_t t = 1000;
  for (std::int64_t i = 1; i <= 129; ++i) {
    t += i;
    stats.record(t);
  }
  EXPECT_EQ(stats.counter(), 129u);
  EXPECT_EQ(stats.last_tick(), static_cast<std::uint64_t>(t));
  EXPECT_EQ(stats.interval(0), 129u);
  EXPECT_EQ(stats.interval(1), 2u);
  EXPECT_EQ(stats.interval(127), 128u);
}

TEST(TickStatsTest, AnEarlierStampNeverYieldsAHugeInterval) {
  TickStats stats;
  stats.record(5000);
  stats.record(4000);  // a second handle's older stamp won the race
  EXPECT_EQ(stats.interval(0), 0u);
}

}  // namespace
}  // namespace ostrel::gate
