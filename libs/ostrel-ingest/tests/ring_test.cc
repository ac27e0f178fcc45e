#include "ostrel/ingest/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::ingest {
namespace {

// Counts live instances so leaks and double destruction show up.
struct Tracked {
  static inline int live = 0;
  std::uint64_t v = 0;
  Tracked() { ++live; }
  explicit Tracked(std::uint64_t x) : v(x) { ++live; }
  Tracked(Tracked&& o) noexcept : v(o.v) { ++live; }
  Tracked(const Tracked& o) : v(o.v) { ++live; }
  Tracked& operator=(Tracked&& o) noexcept {
    v = o.v;
    return *this;
  }
  ~Tracked() { --live; }
};

TEST(SpscRingTest, FillsToCapacityKeepsFifoOrderAcrossWraps) {
  auto [tx, rx] = make_spsc_ring<std::uint64_t, 8>();
  std::uint64_t next_in = 0;
  std::uint64_t next_out = 0;
  // Many rounds with a varying fill level move the indices around the slot
  // array several times.
  for (int round = 0; round < 20; ++round) {
    const int fill = 1 + round % 8;
    for (int i = 0; i < fill; ++i) ASSERT_TRUE(tx.try_push(next_in++));
    for (int i = 0; i < fill; ++i) {
      std::uint64_t v = 0;
      ASSERT_TRUE(rx.try_pop(v));
      EXPECT_EQ(v, next_out++);
    }
    EXPECT_FALSE(rx.try_pop().has_value());
  }
  for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(tx.try_push(i));
  EXPECT_EQ(tx.size_approx(), 8u);
  EXPECT_FALSE(tx.try_push(99)) << "a full ring refuses the push";
  EXPECT_EQ(rx.try_pop(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(tx.try_push(8)) << "one pop frees one slot";
  EXPECT_EQ(rx.clear(), 8u);
  EXPECT_EQ(rx.size_approx(), 0u);
}

TEST(SpscRingTest, DestroysQueuedValuesExactlyOnce) {
  Tracked::live = 0;
  {
    auto [tx, rx] = make_spsc_ring<Tracked, 4>();
    ASSERT_TRUE(tx.try_emplace(1u));
    ASSERT_TRUE(tx.try_emplace(2u));
    ASSERT_TRUE(tx.try_emplace(3u));
    EXPECT_EQ(Tracked::live, 3);
    ASSERT_TRUE(rx.pop_into([](Tracked&& t) { EXPECT_EQ(t.v, 1u); }));
    EXPECT_EQ(Tracked::live, 2);
    EXPECT_EQ(rx.clear(), 2u);
    EXPECT_EQ(Tracked::live, 0);
    ASSERT_TRUE(tx.try_emplace(4u));
    ASSERT_TRUE(tx.try_emplace(5u));
    // The consumer end goes first; the ring lives on with the producer.
    { auto gone = std::move(rx); }
    EXPECT_EQ(Tracked::live, 2);
  }
  EXPECT_EQ(Tracked::live, 0) << "the last end frees the queued values";
}

TEST(SpscRingTest, CarriesMoveOnlyValues) {
  auto [tx, rx] = make_spsc_ring<std::unique_ptr<int>, 2>();
  ASSERT_TRUE(tx.try_push(std::make_unique<int>(7)));
  auto out = rx.try_pop();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(**out, 7);
}

// One producer thread and one consumer thread. The producer never retries, so
// some pushes fail on the small ring; every value the consumer sees arrives
// once, in order, intact, and received + dropped accounts for every push.
TEST(SpscRingTest, TwoThreadsLoseNothingButCountedDrops) {
  constexpr std::uint64_t kCount = 200000;
  struct Payload {
    std::uint64_t seq;
    std::uint64_t check;  // seq * constant: a torn or stale slot shows up
  };
  auto [tx, rx] = make_spsc_ring<Payload, 64>();
  std::uint64_t dropped = 0;
  std::atomic<bool> producer_done{false};
  std::thread producer([&dropped, &producer_done, tx = std::move(tx)]() mutable {
    for (std::uint64_t i = 0; i < kCount; ++i) {
      if (!tx.try_push(Payload{i, i * 0x9E3779B97F4A7C15ull})) ++dropped;
    }
    producer_done.store(true, std::memory_order_release);
  });
  std::uint64_t received = 0;
  std::uint64_t last = 0;
  bool first = true;
  for (;;) {
    // Read the flag before draining: once it is set, this drain sees every
    // value pushed.
    const bool done = producer_done.load(std::memory_order_acquire);
    Payload p{};
    while (rx.try_pop(p)) {
      ASSERT_EQ(p.check, p.seq * 0x9E3779B97F4A7C15ull);
      if (!first) {
        ASSERT_GT(p.seq, last);
      }
      first = false;
      last = p.seq;
      ++received;
    }
    if (done) break;
  }
  producer.join();
  EXPECT_EQ(received + dropped, kCount);
  EXPECT_GT(received, 0u);
}

// With a producer that retries until the push succeeds nothing may be lost.
TEST(SpscRingTest, TwoThreadsDeliverEverythingWhenTheProducerRetries) {
  constexpr std::uint64_t kCount = 100000;
  auto [tx, rx] = make_spsc_ring<std::uint64_t, 16>();
  std::thread producer([tx = std::move(tx)]() mutable {
    for (std::uint64_t i = 0; i < kCount;) {
      if (tx.try_push(i)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::uint64_t> got;
  got.reserve(kCount);
  while (got.size() < kCount) {
    std::uint64_t v = 0;
    if (rx.try_pop(v)) {
      got.push_back(v);
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace ostrel::ingest
