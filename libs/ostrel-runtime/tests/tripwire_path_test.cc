// The tripwires' own path from the gate: a crossing tick reaches the
// evaluator without the reducer, so a held reducer or a full record ring
// cannot delay a safety stop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/runtime/tripwire_adapters.h"
#include "ostrel/testing/rig.h"
#include "ostrel/tripwire/evaluator.h"

namespace ostrel::runtime::testing {
namespace {

// Numbers the evaluator's looks at the gate, and notes the first look that
// began after the crossing tick had returned and the look whose evaluation
// fired.
struct Looks {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t reads = 0;                          // guarded by mu
  std::optional<std::size_t> first_after_crossing;  // guarded by mu
  std::optional<std::size_t> fired_at;              // guarded by mu
  // release by the test after the crossing tick returned; acquire by a look
  // as it begins.
  std::atomic<bool> crossed{false};

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, pred);
  }
};

class LookingSource final : public tripwire::ObsSource {
 public:
  LookingSource(std::shared_ptr<gate::GateShared> gate, Looks& looks) : inner_(std::move(gate)), looks_(looks) {}
  std::optional<tripwire::ObsSnapshot> latest() override {
    {
      std::lock_guard lock(looks_.mu);
      ++looks_.reads;
      if (looks_.crossed.load(std::memory_order_acquire) && !looks_.first_after_crossing) {
        looks_.first_after_crossing = looks_.reads;
      }
    }
    looks_.cv.notify_all();
    return inner_.latest();
  }

 private:
  GateObsSource inner_;
  Looks& looks_;
};

class LookingSink final : public tripwire::TripwireSink {
 public:
  LookingSink(std::shared_ptr<VerbDispatch> verbs, Looks& looks) : inner_(std::move(verbs)), looks_(looks) {}
  void request(tripwire::TripwireFire fire) override {
    {
      std::lock_guard lock(looks_.mu);
      if (!looks_.fired_at) looks_.fired_at = looks_.reads;
    }
    looks_.cv.notify_all();
    inner_.request(std::move(fire));
  }

 private:
  VerbTripwireSink inner_;
  Looks& looks_;
};

// The reducer is held (never turned: it takes neither the record ring nor
// any input) and the episode's record ring is full; the tick that crosses
// the joint limit still fires the tripwire at the evaluator's first look
// after it, and the dispatcher runs the hold.
TEST(TripwirePathTest, CrossingFiresAtTheNextEvaluationWithTheReducerHeld) {
  Rig rig({.tripwires = true});
  gate::Gate gate = rig.start_gate();
  const std::vector<double> action = {0, 0};
  const std::vector<double> inside = {0.0, 0.0};
  for (std::size_t i = 0; i <= gate::kRecordSlots; ++i) gate.gate(action, std::nullopt, inside);
  ASSERT_EQ(gate.records_dropped(), 1u);

  Looks looks;
  tripwire::ShutdownToken token;
  auto evaluator = tripwire::spawn_evaluator(
      {{.name = "limits", .verb = types::Verb::Hold,
        .condition = tripwire::JointLimitMargin{.margin = 0.1, .limits = {{-1, 1}, {-1, 1}}}}},
      rig.clock, std::make_unique<LookingSource>(rig.gate, looks), std::make_unique<LookingSink>(rig.verbs, looks),
      std::chrono::milliseconds(10), token);
  ASSERT_TRUE(evaluator.has_value());
  // Stops the evaluator however the test ends.
  const std::unique_ptr<std::thread, void (*)(std::thread*)> joined(&*evaluator, [](std::thread* t) { t->join(); });
  struct Stop {
    tripwire::ShutdownToken token;
    ~Stop() { token.shutdown(); }
  } const stop{token};
  ASSERT_TRUE(looks.wait([&] { return looks.reads >= 2; }));  // quiet inside the band

  const std::vector<double> crossing = {0.95, 0.0};
  gate.gate(action, std::nullopt, crossing);
  looks.crossed.store(true, std::memory_order_release);
  ASSERT_TRUE(looks.wait([&] { return looks.fired_at.has_value(); }));
  {
    // It fired at a look that began before the flag was set (which saw the
    // tick all the same), or at the first one after it at the latest.
    std::lock_guard lock(looks.mu);
    if (looks.first_after_crossing) EXPECT_LE(*looks.fired_at, *looks.first_after_crossing);
  }
  EXPECT_TRUE(rig.journal.wait_for_count(1, kWait));
  EXPECT_EQ(rig.journal.verbs(), (std::vector<std::string>{"hold"}));
  EXPECT_EQ(gate.records_dropped(), 2u);  // the crossing tick's record was lost too
}

}  // namespace
}  // namespace ostrel::runtime::testing
