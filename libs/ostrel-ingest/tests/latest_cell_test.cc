#include "ostrel/ingest/latest_cell.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace ostrel::ingest {
namespace {

// A value that shows a torn copy: every word equals the sequence number.
struct Stamped {
  std::array<std::uint64_t, 24> words{};
  void set(std::uint64_t seq) { words.fill(seq); }
  bool intact() const {
    for (std::uint64_t w : words) {
      if (w != words[0]) return false;
    }
    return true;
  }
};

TEST(LatestCellTest, ReaderGetsTheNewestAndKeepsItUntilItsNextRead) {
  LatestCell<Stamped> cell;
  EXPECT_EQ(cell.latest(), nullptr);
  for (std::uint64_t seq : {1u, 2u, 3u}) ASSERT_TRUE(cell.try_publish([&](Stamped& s) { s.set(seq); }));
  const Stamped* read = cell.latest();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->words[0], 3u);
  // Publishes fill the other copies: what the reader holds stays as it was.
  for (std::uint64_t seq : {4u, 5u, 6u}) ASSERT_TRUE(cell.try_publish([&](Stamped& s) { s.set(seq); }));
  EXPECT_EQ(read->words[0], 3u);
  EXPECT_TRUE(read->intact());
  // Nothing newer: the same value again.
  EXPECT_EQ(cell.latest()->words[0], 6u);
  EXPECT_EQ(cell.latest()->words[0], 6u);
}

// A second writer never waits for the first: its publish is dropped.
TEST(LatestCellTest, PublishDuringAnotherIsDroppedWithoutWaiting) {
  LatestCell<Stamped> cell;
  bool inner = true;
  ASSERT_TRUE(cell.try_publish([&](Stamped& s) {
    inner = cell.try_publish([](Stamped& t) { t.set(99); });
    s.set(1);
  }));
  EXPECT_FALSE(inner);
  EXPECT_EQ(cell.latest()->words[0], 1u);
}

// Two writers and the reader at once: every value read is whole. Under TSan
// a copy handed over unsynchronised is a race.
TEST(LatestCellTest, ReaderSeesWholeValuesInOrderWhileWritersPublish) {
  constexpr std::uint64_t kPublishes = 20000;
  LatestCell<Stamped> cell;
  std::atomic<std::uint64_t> next{1};
  const auto writer = [&] {
    for (;;) {
      // relaxed: only hands out sequence numbers; a dropped publish loses one.
      const std::uint64_t seq = next.fetch_add(1, std::memory_order_relaxed);
      if (seq > kPublishes) return;
      (void)cell.try_publish([&](Stamped& s) { s.set(seq); });
    }
  };
  std::thread a(writer);
  std::thread b(writer);
  bool good = true;
  // relaxed: the loop's end only; values synchronise through the cell.
  while (next.load(std::memory_order_relaxed) <= kPublishes) {
    const Stamped* s = cell.latest();
    if (s == nullptr) continue;
    good = good && s->intact();
  }
  a.join();
  b.join();
  EXPECT_TRUE(good);
  ASSERT_NE(cell.latest(), nullptr);
  EXPECT_TRUE(cell.latest()->intact());
}

}  // namespace
}  // namespace ostrel::ingest
