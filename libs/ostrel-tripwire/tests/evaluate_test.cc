#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/tripwire/evaluator.h"
#include "tripwire_builders.h"

namespace ostrel::tripwire {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

Evaluator evaluator_of(std::vector<Tripwire> tripwires) {
  return Evaluator(std::move(tripwires), std::make_shared<types::ManualClock>(), std::chrono::nanoseconds(0),
                   ShutdownToken());
}

struct DetailCase {
  const char* name;
  Tripwire tripwire;
  ObsSnapshot snapshot;
  std::int64_t now_ns;
  std::optional<std::string> detail;  // nothing: must not fire
};

std::vector<DetailCase> detail_cases() {
  const std::int64_t t = 1'000 * kMs;
  std::vector<DetailCase> cases = {
      // Joint limits [-1, 1], margin 0.25.
      {"joint below the band", joint_band(), joints_at({-0.8}), 0, "joint 0 at -0.8000 rad within limit margin"},
      {"joint above the band, rounded to four decimals", joint_band(), joints_at({0.0, 0.5, 0.987654}), 0,
       "joint 2 at 0.9877 rad within limit margin"},
      {"only the first joint outside is reported", joint_band(), joints_at({0.0, -0.9, 0.99}), 0,
       "joint 1 at -0.9000 rad within limit margin"},
      {"band edges themselves are inside", joint_band(), joints_at({-0.75, 0.75, 0.0}), 0, std::nullopt},
      {"positions beyond the declared limits are ignored", joint_band("elbow", types::Verb::Hold, 1),
       joints_at({0.0, 5.0}), 0, std::nullopt},
      {"limits beyond the reported positions are ignored", joint_band(), joints_at({0.0}), 0, std::nullopt},
      {"no positions", joint_band(), joints_at({}), 0, std::nullopt},
      {"a NaN position never fires", joint_band(), joints_at({kNaN, kNaN, kNaN}), 0, std::nullopt},
      {"a NaN position does not hide the next joint", joint_band(), joints_at({kNaN, 0.8}), 0,
       "joint 1 at 0.8000 rad within limit margin"},
      {"an infinite position fires", joint_band(), joints_at({-kInf}), 0,
       "joint 0 at -inf rad within limit margin"},
      {"a NaN margin never fires", Tripwire{"elbow", types::Verb::Hold, JointLimitMargin{kNaN, {{-1.0, 1.0}}}},
       joints_at({5.0}), 0, std::nullopt},
      // Force over 10 N.
      {"force over, one decimal each", force_over(10.0), force_of(12.34), 0, "force 12.3 N over 10.0 N"},
      {"force over a large threshold", force_over(1000.0), force_of(1234.56), 0, "force 1234.6 N over 1000.0 N"},
      {"force equal to the threshold", force_over(10.0), force_of(10.0), 0, std::nullopt},
      {"no force", force_over(10.0), joints_at({0.0}), 0, std::nullopt},
      {"a NaN force never fires", force_over(10.0), force_of(kNaN), 0, std::nullopt},
      {"a NaN threshold never fires", force_over(kNaN), force_of(1e9), 0, std::nullopt},
      // Stale after 100 ms.
      {"observation older than the bound", stale_after(100 * kMs), joints_at({}, t), t + 150 * kMs,
       "observation stale by 150000000 ns"},
      {"observation exactly as old as the bound", stale_after(100 * kMs), joints_at({}, t), t + 100 * kMs,
       std::nullopt},
      {"observation from the future", stale_after(100 * kMs), joints_at({}, t), t - 500 * kMs, std::nullopt},
      {"an age beyond 64 bits saturates", stale_after(100 * kMs),
       joints_at({}, std::numeric_limits<std::int64_t>::min()), 1, "observation stale by 9223372036854775807 ns"},
      // Box x, y in [-0.5, 0.5], z in [0, 1].
      {"ee outside the box", table_box(), ee_at(1.5, 0.0, -0.25), 0,
       "ee at [1.5, 0.0, -0.25] outside workspace box"},
      {"coordinates in their shortest round-trip form", table_box(), ee_at(0.1, 0.30000000000000004, -1e-7), 0,
       "ee at [0.1, 0.30000000000000004, -1e-07] outside workspace box"},
      {"whole and infinite coordinates", table_box(), ee_at(-3.0, 0.0, kInf), 0,
       "ee at [-3.0, 0.0, inf] outside workspace box"},
      {"ee on the faces of the box", table_box(), ee_at(0.5, -0.5, 1.0), 0, std::nullopt},
      {"no ee position", table_box(), joints_at({5.0}), 0, std::nullopt},
      {"a NaN coordinate alone never fires", table_box(), ee_at(kNaN, 0.0, 0.5), 0, std::nullopt},
      {"a NaN coordinate beside an outside one", table_box(), ee_at(kNaN, 2.0, 0.5), 0,
       "ee at [nan, 2.0, 0.5] outside workspace box"},
  };
  return cases;
}

TEST(EvaluateTest, EachConditionFiresWithItsDetail) {
  for (const DetailCase& c : detail_cases()) {
    SCOPED_TRACE(c.name);
    const Evaluator evaluator = evaluator_of({c.tripwire});
    const Fires fires = evaluator.evaluate(c.snapshot, c.now_ns);
    if (!c.detail) {
      EXPECT_TRUE(fires.empty()) << fires[0].detail;
      continue;
    }
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_EQ(fires[0].detail, *c.detail);
    EXPECT_EQ(fires[0].name, c.tripwire.name);
    EXPECT_EQ(fires[0].verb, c.tripwire.verb);
    EXPECT_EQ(fires[0].t_ns, c.now_ns);
    EXPECT_EQ(fires[0].tripwire, 0u);
  }
}

// One snapshot that crosses every kind of bound at once, beside a tripwire
// that stays quiet.
TEST(EvaluateTest, FiresComeInDeclarationOrderStampedWithNow) {
  const Evaluator evaluator = evaluator_of({
      force_over(10.0, "squeeze", types::Verb::Hold),
      table_box("table", types::Verb::Home),
      joint_band("shoulder", types::Verb::Resume, 1),  // looks at joint 0 only: quiet
      stale_after(1 * kMs, "stale", types::Verb::Estop),
      joint_band("wrist", types::Verb::Send),
  });
  ObsSnapshot s = joints_at({0.0, 0.9}, 0);
  s.force = 50.0;
  s.ee_position = std::array<double, 3>{0.0, 0.0, 2.0};
  const std::int64_t now = 7 * kMs;

  const Fires fires = evaluator.evaluate(s, now);
  struct Want {
    const char* name;
    types::Verb verb;
    std::size_t tripwire;
  };
  const Want want[] = {{"squeeze", types::Verb::Hold, 0},
                       {"table", types::Verb::Home, 1},
                       {"stale", types::Verb::Estop, 3},
                       {"wrist", types::Verb::Send, 4}};
  ASSERT_EQ(fires.size(), std::size(want));
  for (std::size_t i = 0; i < fires.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fires[i].name, want[i].name);
    EXPECT_EQ(fires[i].verb, want[i].verb);
    EXPECT_EQ(fires[i].tripwire, want[i].tripwire);
    EXPECT_EQ(fires[i].t_ns, now);
  }
}

}  // namespace
}  // namespace ostrel::tripwire
