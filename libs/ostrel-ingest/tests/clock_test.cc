#include "ostrel/ingest/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace ostrel::ingest {
namespace {

std::int64_t wall_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TEST(SessionClockTest, CaptureAnchorsOnTheWallClockOfThatInstant) {
  const std::int64_t before = wall_now_ns();
  const auto clock = SessionClock::capture();
  const std::int64_t after = wall_now_ns();
  ASSERT_TRUE(clock.has_value());
  EXPECT_EQ(clock->anchor_monotonic_ns(), 0);
  EXPECT_LE(before, clock->anchor_unix_ns());
  EXPECT_GE(after, clock->anchor_unix_ns());
  const v0::ClockAnchor pb = clock->anchor_pb();
  EXPECT_EQ(pb.monotonic_ns(), 0);
  EXPECT_EQ(pb.unix_ns(), clock->anchor_unix_ns());
}

TEST(SessionClockTest, StampsNeverGoBackwardsAndKeepOneWallOffset) {
  const SessionClock clock = *SessionClock::capture();
  auto [first, first_unix] = clock.stamp_now();
  EXPECT_GE(first, 0);
  EXPECT_EQ(first_unix - first, clock.anchor_unix_ns());
  // Several threads, each checking its own sequence, share one copied clock.
  std::vector<std::thread> threads;
  std::array<bool, 4> ok{};
  for (std::size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([clock, &ok, i] {
      bool good = true;
      std::int64_t last = 0;
      for (int n = 0; n < 20000; ++n) {
        auto [t, t_unix] = clock.stamp_now();
        good = good && t >= last && t_unix - t == clock.anchor_unix_ns();
        last = t;
      }
      ok[i] = good;
    });
  }
  for (std::thread& t : threads) t.join();
  for (bool good : ok) EXPECT_TRUE(good);
}

CaptureSample sample(std::int64_t before_ns, std::int64_t after_ns, std::int64_t wall_sec,
                     std::int64_t wall_nsec = 0) {
  return CaptureSample{{before_ns / 1'000'000'000, before_ns % 1'000'000'000},
                       {wall_sec, wall_nsec},
                       {after_ns / 1'000'000'000, after_ns % 1'000'000'000}};
}

TEST(SessionClockTest, AnchorIsTheEarliestSampleWithTheSmallestDelta) {
  struct Case {
    const char* name;
    std::array<CaptureSample, 5> samples;
    std::int64_t want_origin_sec;
    std::int64_t want_unix_ns;
  };
  const Case cases[] = {
      {"first wins when all tie",
       {sample(10'000, 10'050, 100), sample(20'000, 20'050, 200), sample(30'000, 30'050, 300),
        sample(40'000, 40'050, 400), sample(50'000, 50'050, 500)},
       0, 100'000'000'000},
      {"strictly smaller later sample replaces; a later tie does not",
       {sample(10'000, 10'050, 100), sample(2'000'000'000, 2'000'000'010, 200, 7),
        sample(3'000'000'000, 3'000'000'010, 300), sample(40'000, 40'090, 400),
        sample(50'000, 50'050, 500)},
       2, 200'000'000'007},
      {"delta across a second boundary",
       {sample(10'000, 10'050, 100), sample(20'000, 20'050, 200),
        sample(4'999'999'999, 5'000'000'001, 300, 5), sample(40'000, 40'050, 400),
        sample(50'000, 50'050, 500)},
       4, 300'000'000'005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = SessionClock::from_samples(c.samples);
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(clock->origin().sec, c.want_origin_sec);
    EXPECT_EQ(clock->anchor_unix_ns(), c.want_unix_ns);
  }
}

TEST(SessionClockTest, StampAtMeasuresFromTheOriginAcrossSecondBoundaries) {
  const std::array<CaptureSample, 1> one = {CaptureSample{{5, 900'000'000}, {1000, 0}, {5, 900'000'010}}};
  const SessionClock clock = *SessionClock::from_samples(one);
  auto [t, t_unix] = clock.stamp_at({7, 100'000'000});
  EXPECT_EQ(t, 1'200'000'000);
  EXPECT_EQ(t_unix, 1000'000'000'000 + 1'200'000'000);
  EXPECT_EQ(clock.stamp_at({5, 900'000'000}).first, 0);
}

TEST(SessionClockTest, WallClockBeforeTheEpochFailsCapture) {
  std::array<CaptureSample, 5> samples;
  for (CaptureSample& s : samples) s = sample(1'000, 1'010, 100);
  samples[3].wall = {-1, 999'999'999};
  const auto clock = SessionClock::from_samples(samples);
  ASSERT_FALSE(clock.has_value());
  EXPECT_EQ(clock.error().message(), "system clock before the unix epoch");
}

}  // namespace
}  // namespace ostrel::ingest
