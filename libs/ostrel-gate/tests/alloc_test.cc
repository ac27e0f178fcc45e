// The tick path does not allocate for actions of up to 16 values and
// observations of up to 32. This binary replaces the global allocation
// functions to count every heap allocation; it holds no other tests.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "gate_fixture.h"
#include "ostrel/gate/gate.h"

namespace {

// Relaxed: a plain event count read on the thread that caused the events.
std::atomic<std::size_t> g_allocations{0};

void* counted_alloc(std::size_t size, std::size_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    p = std::aligned_alloc(align, (size + align - 1) / align * align);
  }
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = counted_alloc(size, static_cast<std::size_t>(align))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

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
    GateRig rig;
    // The blend origin addresses the same part as the queued steps.
    rig.shared->store_plan(intervention());
    queue_steps(rig, 1);
    rig.clock->advance(kDelay);
    ASSERT_EQ(rig.gate->gate(values, 0.5, std::span<const double>(proprio)).kind(), "substitute");
    rig.shared->store_plan(c.plan);
    if (c.queue) queue_steps(rig, 1000);
    else rig.shared->clear_intake();

    const std::size_t before = g_allocations.load(std::memory_order_relaxed);
    for (int i = 0; i < kTicks; ++i) {
      const GateDecision d = rig.gate->gate(values, 0.5, std::span<const double>(proprio));
      if (d.kind() != c.kind) ADD_FAILURE() << "tick " << i << " answered " << d.kind();
    }
    EXPECT_EQ(g_allocations.load(std::memory_order_relaxed) - before, 0u);
  }
}

TEST(GateAllocationTest, DroppingRecordsOnAFullRingDoesNotAllocate) {
  GateRig rig;
  const auto values = sixteen_values();
  const std::size_t before = g_allocations.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kRecordSlots + 100; ++i) rig.gate->gate(values, std::nullopt, std::nullopt);
  EXPECT_EQ(g_allocations.load(std::memory_order_relaxed) - before, 0u);
  EXPECT_EQ(rig.gate->records_dropped(), 100u);
}

TEST(GateAllocationTest, TheCounterSeesAllocations) {
  const std::size_t before = g_allocations.load(std::memory_order_relaxed);
  auto p = std::make_unique<std::string>(100, 'x');
  EXPECT_GE(g_allocations.load(std::memory_order_relaxed) - before, 1u);
}

}  // namespace
}  // namespace ostrel::gate
