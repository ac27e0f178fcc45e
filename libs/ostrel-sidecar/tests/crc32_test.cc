#include "../src/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace ostrel::sidecar::internal {
namespace {

std::uint32_t Zlib(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(n)));
}

// Every length around the fast paths' 256-, 64- and 16-byte steps, at every
// alignment, split at arbitrary points, agrees with zlib and the table loop.
TEST(Crc32Test, MatchesZlibForEveryLengthAlignmentAndSplit) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> buf(4096 + 64);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t n = 0; n <= 1100; ++n) {
      const std::uint8_t* p = buf.data() + offset;
      const std::uint32_t want = Zlib(p, n);
      ASSERT_EQ(crc32(p, n), want) << "offset " << offset << " length " << n;
      ASSERT_EQ(~crc32_raw_portable(0xffffffffu, p, n), want);
      const std::size_t split = rng() % (n + 1);
      Crc32 c;
      c.update(p, split);
      c.update(p + split, n - split);
      ASSERT_EQ(c.value(), want) << "split " << split << " of " << n;
    }
  }
  EXPECT_EQ(crc32(buf.data(), buf.size()), Zlib(buf.data(), buf.size()));
  EXPECT_EQ(crc32("123456789", 9), 0xcbf43926u);  // the published check value
}

}  // namespace
}  // namespace ostrel::sidecar::internal
