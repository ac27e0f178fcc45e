// The tick path does not allocate for actions of up to 16 values and
// observations of up to 32, also when it shares them with the tripwires. This binary replaces the global allocation
// functions to count every heap allocation; it holds no other tests.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "gate_fixture.h"
#include "ostrel/gate/gate.h"
#include "ostrel/testing/alloc_counter.h"

namespace ostrel::gate {
namespace {

using testing::GateRig;
using testing::intervention;
using testing::kDelay;
using testing::kMs;
using testing::kStart;
using testing::teleop_tag;

constexpr int kTicks = 200;

std::array<double, 16> sixteen_values() {
  std::array<double, 16> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  return v;
}

// Queues kTicks due 16-value steps addressing a part (so part names are
// copied on the way too). Allocates; call before counting.
void queue_steps(GateRig& rig, std::uint64_t first_seq) {
  const auto v = sixteen_values();
  for (int i = 0; i < kTicks; ++i) {
    TimedAction s;
    s.action.values = types::StepValues(std::span<const double>(v));
    s.action.gripper = 0.01 * i;
    s.action.part = types::SharedStr("left");
    s.seq = first_seq + static_cast<std::uint64_t>(i);
    s.t_ns = kStart;
    ASSERT_TRUE(rig.intake.try_push(std::move(s)));
  }
}

TEST(GateAllocationTest, TicksUnderEveryPlanDoNotAllocate) {
  const auto values = sixteen_values();
  std::array<double, 32> proprio{};
  struct Case {
    std::string name;
    GatePlan plan;
    bool queue;
    std::string kind;
  };
  const Case cases[] = {
      {"passthrough", PassthroughPlan{}, false, "pass"},
      {"intervention, substitute", intervention(), true, "substitute"},
      {"intervention, blend",
       intervention(BlendSchedule::cross_fade(kStart, 1000 * kMs, types::Interpolation::Cubic)), true, "blend"},
      {"intervention, hold", intervention(), false, "hold"},
      {"bypass", BypassPlan{teleop_tag()}, false, "noop"},
      {"reset", ResetPlan{teleop_tag()}, false, "noop"},
      {"agent episode", AgentEpisodePlan{teleop_tag()}, false, "noop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig rig(kDelay, false, /*share_observations=*/true);
    // The blend origin addresses the same part as the queued steps.
    rig.shared->store_plan(intervention());
    queue_steps(rig, 1);
    rig.clock->advance(kDelay);
    ASSERT_EQ(rig.gate->gate(values, 0.5, std::span<const double>(proprio)).kind(), "substitute");
    rig.shared->store_plan(c.plan);
    if (c.queue) queue_steps(rig, 1000);
    else rig.shared->clear_intake();

    const std::size_t before = ostrel::testing::allocations();
    for (int i = 0; i < kTicks; ++i) {
      const GateDecision d = rig.gate->gate(values, 0.5, std::span<const double>(proprio));
      if (d.kind() != c.kind) ADD_FAILURE() << "tick " << i << " answered " << d.kind();
    }
    EXPECT_EQ(ostrel::testing::allocations() - before, 0u);
  }
}

TEST(GateAllocationTest, DroppingRecordsOnAFullRingDoesNotAllocate) {
  GateRig rig;
  const auto values = sixteen_values();
  const std::size_t before = ostrel::testing::allocations();
  for (std::size_t i = 0; i < kRecordSlots + 100; ++i) rig.gate->gate(values, std::nullopt, std::nullopt);
  EXPECT_EQ(ostrel::testing::allocations() - before, 0u);
  EXPECT_EQ(rig.gate->records_dropped(), 100u);
}

TEST(GateAllocationTest, TheCounterSeesAllocations) {
  const std::size_t before = ostrel::testing::allocations();
  auto p = std::make_unique<std::string>(100, 'x');
  EXPECT_GE(ostrel::testing::allocations() - before, 1u);
}

}  // namespace
}  // namespace ostrel::gate
