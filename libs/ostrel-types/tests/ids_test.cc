#include "ostrel/types/ids.h"

#include <set>
#include <sstream>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "ostrel/types/shared_str.h"
#include "ostrel/types/time.h"

namespace ostrel::types {
namespace {

TEST(SharedStr, ClonesShareTextAndCompareByBytes) {
  const SharedStr a(std::string("wrist_left"));
  const SharedStr clone = a;
  const SharedStr equal("wrist_left");
  EXPECT_TRUE(clone.shares_buffer_with(a));
  EXPECT_FALSE(equal.shares_buffer_with(a));
  EXPECT_EQ(a, equal);
  EXPECT_EQ(a, "wrist_left");
  EXPECT_EQ(a, std::string("wrist_left"));
  EXPECT_NE(a, SharedStr("wrist_lef"));
  EXPECT_EQ(SharedStr(), SharedStr(""));
  EXPECT_EQ(SharedStr().str(), "");
  EXPECT_LT(SharedStr("a"), SharedStr("b"));
  const SharedStr with_nul(std::string_view("a\0b", 3));
  EXPECT_EQ(with_nul.size(), 3u);
  EXPECT_NE(with_nul, SharedStr("a"));
}

TEST(EpisodeId, WrapsAnyTextAndDisplaysIt) {
  const EpisodeId a("int-00ff");
  const EpisodeId b(std::string("int-00ff"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, EpisodeId("int-00fe"));
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "int-00ff");
  const EpisodeId copy = a;
  EXPECT_TRUE(copy.shared().shares_buffer_with(a.shared()));
  std::unordered_set<ClaimId> claims{ClaimId("c1"), ClaimId("c1"), ClaimId("c2")};
  EXPECT_EQ(claims.size(), 2u);
}

TEST(EpisodeId, FreshIdsAreEpPlus32LowerHexOfAVersion4Uuid) {
  UuidMaker maker(42);
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_episode_id(maker).str();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 35u);
    EXPECT_EQ(id.substr(0, 3), "ep-");
    const std::string hex = id.substr(3);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hex[12], '4');                                // version
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);  // variant 10xx
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Seeded makers repeat; the unseeded one does not collide with itself.
  UuidMaker again(42);
  EXPECT_EQ(seen.count(new_episode_id(again).str()), 1u);
  EXPECT_NE(new_episode_id(), new_episode_id());
}

TEST(UuidMaker, HyphenatedFormHasGroups8_4_4_4_12) {
  UuidMaker maker(7);
  const std::string u = maker.next_hyphenated();
  ASSERT_EQ(u.size(), 36u);
  for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[dash], '-') << u;
  EXPECT_EQ(u[14], '4') << u;
}

TEST(ManualClock, StampsSetTimeWithItsWallTwin) {
  ManualClock clock(100, 1'000'000);
  const Clock& c = clock;
  EXPECT_EQ(c.stamp_now(), (Stamp{100, 1'000'100}));
  clock.advance(50);
  const auto [t, unix_t] = c.stamp_now();
  EXPECT_EQ(t, 150);
  EXPECT_EQ(unix_t, 1'000'150);
}

}  // namespace
}  // namespace ostrel::types
