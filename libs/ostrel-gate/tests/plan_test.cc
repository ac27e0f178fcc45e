#include "ostrel/gate/plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::gate {
namespace {

// An intervention plan whose fields all carry i, so a reader can tell a whole
// plan from a mix of two; every plan shares `sentinel` as its actor, whose use
// count then tells whether every plan was freed.
std::shared_ptr<const GatePlan> numbered_plan(std::int64_t i, const types::SharedActor& sentinel) {
  InterventionPlan p;
  p.provenance.actor = sentinel;
  p.schedule = BlendSchedule{i, i, BlendInterpolation::Linear};
  return std::make_shared<const GatePlan>(std::move(p));
}

std::int64_t number_of(const GatePlan& plan) {
  const auto& p = std::get<InterventionPlan>(plan);
  EXPECT_EQ(p.schedule.start_ns, p.schedule.duration_ns) << "a torn plan";
  return p.schedule.start_ns;
}

TEST(PlanCellTest, PinsAndLoadsOutliveAStore) {
  auto sentinel = std::make_shared<const types::ActorRef>();
  {
    PlanCell cell(numbered_plan(1, sentinel));
    std::shared_ptr<const GatePlan> loaded = cell.load();
    {
      PlanCell::Pin pin = cell.pin();
      cell.store(numbered_plan(2, sentinel));
      EXPECT_EQ(number_of(*pin), 1) << "a pinned plan stays readable after a store";
      EXPECT_EQ(number_of(*cell.pin()), 2);
    }
    EXPECT_EQ(number_of(*loaded), 1);
    cell.store(numbered_plan(3, sentinel));
    EXPECT_EQ(number_of(*cell.load()), 3);
    EXPECT_EQ(sentinel.use_count(), 3) << "the loaded plan and the current one remain";
  }
  EXPECT_EQ(sentinel.use_count(), 1) << "every node and plan was freed";
}

// Readers pin and load while a writer stores: every read sees a whole plan,
// numbers never go backwards for one reader, and nothing leaks (checked here by
// the sentinel and by the sanitizer builds).
TEST(PlanCellTest, ConcurrentReadersAndWriterSeeWholePlansAndLeakNothing) {
  constexpr std::int64_t kStores = 20000;
  auto sentinel = std::make_shared<const types::ActorRef>();
  {
    PlanCell cell(numbered_plan(0, sentinel));
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&cell, &done, r] {
        std::int64_t last = 0;
        std::uint64_t reads = 0;
        // Relaxed: the flag only ends the loop; nothing is read through it.
        while (!done.load(std::memory_order_relaxed) || reads < 1000) {
          const std::int64_t n = r == 0 ? number_of(*cell.pin()) : number_of(*cell.load());
          ASSERT_GE(n, last);
          last = n;
          ++reads;
        }
      });
    }
    for (std::int64_t i = 1; i <= kStores; ++i) cell.store(numbered_plan(i, sentinel));
    done.store(true, std::memory_order_relaxed);
    for (auto& t : readers) t.join();
    EXPECT_EQ(number_of(*cell.pin()), kStores);
  }
  EXPECT_EQ(sentinel.use_count(), 1);
}

}  // namespace
}  // namespace ostrel::gate
