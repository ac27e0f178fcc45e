#include "ostrel/ingest/latest_slot.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::ingest {
namespace {

TEST(LatestSlotTest, EmptySlotYieldsNothing) {
  LatestSlot<std::string> slot;
  EXPECT_EQ(slot.latest(), nullptr);
}

TEST(LatestSlotTest, ReaderSeesOnlyTheNewestAndKeepsWhatItTook) {
  LatestSlot<std::string> slot;
  slot.publish("first");
  const LatestSlot<std::string>::Value held = slot.latest();
  slot.publish("second");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*slot.latest(), "second");
}

TEST(LatestSlotTest, SupersededValueIsReleasedOnceNobodyHoldsIt) {
  LatestSlot<std::string> slot;
  slot.publish("first");
  std::weak_ptr<const std::string> first = slot.latest();
  slot.publish("second");
  // No reader was inside latest() during the publish, so the slot let go at
  // once; the reader's own copy died at the end of the full expression.
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(slot.deferred_nodes(), 0u);
}

// Counts live instances so that a leak or a double free shows up.
struct Counted {
  static std::atomic<int> live;
  explicit Counted(std::uint64_t s) : seq(s) {
    fill.fill(s);
    live.fetch_add(1, std::memory_order_relaxed);
  }
  Counted(Counted&& o) noexcept : seq(o.seq), fill(o.fill) { live.fetch_add(1, std::memory_order_relaxed); }
  ~Counted() { live.fetch_sub(1, std::memory_order_relaxed); }
  bool intact() const {
    for (std::uint64_t v : fill) {
      if (v != seq) return false;
    }
    return true;
  }
  std::uint64_t seq;
  std::array<std::uint64_t, 16> fill;
};
std::atomic<int> Counted::live{0};

// The writer publishes continuously while readers take values, keep one
// across many publications and check that it stays whole. Under ASan a node
// freed too early is a use-after-free; under TSan an unsynchronised free or
// an unpublished value is a race.
TEST(LatestSlotTest, ReadersKeepValuesWhileTheWriterPublishes) {
  constexpr std::uint64_t kPublishes = 20000;
  constexpr int kReaders = 3;
  {
    LatestSlot<Counted> slot;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::array<bool, kReaders> ok{};
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&slot, &done, &ok, r] {
        bool good = true;
        std::uint64_t last_seq = 0;
        LatestSlot<Counted>::Value kept;
        std::uint64_t kept_seq = 0;
        int reads = 0;
        // relaxed: the flag only ends the loop; values synchronise through the slot.
        while (!done.load(std::memory_order_relaxed) || reads < 100) {
          LatestSlot<Counted>::Value v = slot.latest();
          ++reads;
          if (v == nullptr) continue;
          good = good && v->intact() && v->seq >= last_seq;
          last_seq = v->seq;
          if (kept == nullptr || reads % 512 == 0) {
            kept = v;
            kept_seq = v->seq;
          }
          good = good && kept->seq == kept_seq && kept->intact();
        }
        ok[r] = good;
      });
    }
    for (std::uint64_t s = 1; s <= kPublishes; ++s) slot.publish(Counted(s));
    done.store(true, std::memory_order_relaxed);
    for (std::thread& t : readers) t.join();
    for (bool good : ok) EXPECT_TRUE(good);
    EXPECT_EQ(slot.latest()->seq, kPublishes);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

}  // namespace
}  // namespace ostrel::ingest
