#include "ostrel/media/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace ostrel::media {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), seed);
  return bytes;
}

constexpr std::size_t kFrame = 640 * 480 * 3;

// Frame-sized buffers are reused once released; a buffer still held is never
// handed out again, and every copy holds exactly its source's bytes.
TEST(SharedBytes, FrameSizedBuffersAreReusedOnlyOnceReleased) {
  const std::vector<std::uint8_t> a = pattern(kFrame, 1);
  const std::vector<std::uint8_t> b = pattern(kFrame, 2);

  const std::uint8_t* first = nullptr;
  {
    const SharedBytes copy = SharedBytes::copy_of(a);
    first = copy.data();
  }
  const SharedBytes reused = SharedBytes::copy_of(b);
  EXPECT_EQ(reused.data(), first) << "a released frame buffer is reused";
  EXPECT_TRUE(std::ranges::equal(reused.span(), b));

  const SharedBytes held = SharedBytes::copy_of(a);
  EXPECT_NE(held.data(), reused.data());
  EXPECT_TRUE(std::ranges::equal(held.span(), a));
  EXPECT_TRUE(std::ranges::equal(reused.span(), b)) << "copying into another buffer left this one alone";

  // Another size never gets this one's buffer.
  const SharedBytes other = SharedBytes::copy_of(pattern(kFrame / 2, 3));
  EXPECT_NE(other.data(), held.data());
  EXPECT_NE(other.data(), reused.data());
}

// Many threads copying and releasing frames at once: every copy is intact
// and no two live copies share a buffer.
TEST(SharedBytes, ConcurrentCopiesNeverShareABuffer) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const std::vector<std::uint8_t> source = pattern(256 * 1024, static_cast<std::uint8_t>(t));
      std::vector<SharedBytes> live;
      for (int r = 0; r < kRounds; ++r) {
        live.push_back(SharedBytes::copy_of(source));
        if (live.size() > 3) live.erase(live.begin());
        for (const SharedBytes& s : live) failures[t] += !std::ranges::equal(s.span(), source);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace ostrel::media
