// InlineValues at the sizes in use (16: steps; 32: proprio records, joint
// positions) and at 2, where the spill is easy to reach. The copies and
// moves of each alias are covered beside it (action_test, the tripwire's
// values_test); these cases cover what every size shares: assign and append
// on both sides of the inline limit, also from a span into the object
// itself, and the reuse of a spilled block. Under ASan a value read from a
// freed block or written past the inline array fails here.
#include "ostrel/types/inline_values.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <cstddef>
#include <span>
#include <vector>

namespace ostrel::types {
namespace {

std::vector<double> ramp(std::size_t n, double start) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return v;
}

std::vector<double> values_of(std::span<const double> v) { return {v.begin(), v.end()}; }

template <class T>
class InlineValuesTest : public ::testing::Test {
 protected:
  static constexpr std::size_t N = T::kInline;
  // Both sides of the limit, and far past it.
  static constexpr std::array<std::size_t, 5> kSizes = {0, 1, N, N + 1, 3 * N + 5};
};

using Sizes = ::testing::Types<InlineValues<2>, InlineValues<16>, InlineValues<32>>;
TYPED_TEST_SUITE(InlineValuesTest, Sizes);

TYPED_TEST(InlineValuesTest, AssignReplacesTheValuesWhateverWasThere) {
  for (std::size_t before : this->kSizes) {
    for (std::size_t after : this->kSizes) {
      SCOPED_TRACE(::testing::Message() << before << " values, then " << after);
      TypeParam v{std::span<const double>(ramp(before, 100.0))};
      v.assign(ramp(after, -7.0));
      EXPECT_EQ(values_of(v), ramp(after, -7.0));
      // Whatever was there, the storage stays usable for more values.
      v.push_back(0.5);
      v.append(ramp(2, 9.0));
      std::vector<double> expected = ramp(after, -7.0);
      expected.insert(expected.end(), {0.5, 9.0, 10.0});
      EXPECT_EQ(values_of(v), expected);
    }
  }
}

// assign and append given a span into the object: every overlap they can
// meet, inline and spilled, including an append that outgrows the block the
// span points into.
TYPED_TEST(InlineValuesTest, AssignAndAppendTakeASpanIntoThemselves) {
  struct Case {
    const char* name;
    bool append;
    std::size_t size;
    std::size_t from;
    std::size_t count;
  };
  constexpr std::size_t N = TestFixture::N;
  const Case cases[] = {
      {"assign all, inline", false, N, 0, N},
      {"assign a tail, inline", false, N, 1, N - 1},
      {"assign a middle, spilled", false, 3 * N, N - 1, N + 1},
      {"assign a tail, spilled", false, 3 * N, 1, 3 * N - 1},
      {"assign nothing", false, N, N, 0},
      {"append a head, stays inline", true, N / 2, 0, N / 2},
      {"append all, outgrows inline", true, N, 0, N},
      {"append a tail, outgrows the heap block", true, 3 * N, N, 2 * N},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam v{std::span<const double>(ramp(c.size, 1.0))};
    const std::vector<double> part = values_of(v.span().subspan(c.from, c.count));
    std::vector<double> expected = c.append ? ramp(c.size, 1.0) : std::vector<double>{};
    expected.insert(expected.end(), part.begin(), part.end());
    if (c.append) {
      v.append(v.span().subspan(c.from, c.count));
    } else {
      v.assign(v.span().subspan(c.from, c.count));
    }
    EXPECT_EQ(values_of(v), expected);
  }
}

// Refilled objects (the gate's last action every tick) keep a spilled block
// rather than allocating again.
TYPED_TEST(InlineValuesTest, ASpilledBlockIsReusedUntilMovedAway) {
  constexpr std::size_t N = TestFixture::N;
  TypeParam v{std::span<const double>(ramp(2 * N, 0.0))};
  ASSERT_TRUE(v.on_heap());
  const double* block = v.data();
  for (std::size_t n : {std::size_t{1}, N, 2 * N}) {
    SCOPED_TRACE(n);
    v.clear();
    v.append(ramp(n, 5.0));
    EXPECT_EQ(v.data(), block);
    v = TypeParam{std::span<const double>(ramp(n, 6.0))};  // move: takes the other's storage
    EXPECT_EQ(v.on_heap(), n > N);
    EXPECT_EQ(values_of(v), ramp(n, 6.0));
    v.assign(ramp(2 * N, 0.0));
    block = v.data();
  }
}

TYPED_TEST(InlineValuesTest, ComparesElementWise) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const TypeParam a{1.0, 2.0};
  EXPECT_EQ(a, (TypeParam{1.0, 2.0}));
  EXPECT_NE(a, (TypeParam{1.0}));
  EXPECT_NE(a, (TypeParam{1.0, 2.5}));
  EXPECT_NE((TypeParam{kNaN}), (TypeParam{kNaN}));
  EXPECT_EQ((TypeParam{-0.0}), (TypeParam{0.0}));
  // Storage plays no part: spilled and inline objects with equal values are equal.
  TypeParam spilled{std::span<const double>(ramp(2 * TestFixture::N, 0.0))};
  spilled.assign({1.0, 2.0});
  EXPECT_TRUE(spilled.on_heap());
  EXPECT_EQ(spilled, a);
}

}  // namespace
}  // namespace ostrel::types
