// The evaluator loop (fire once per crossing, re-arm on clearing, nothing
// without a snapshot) driven step by step on the test thread, and the
// "ostrel-tripwire" thread itself driven through a LatestCell the way the
// session drives it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/ingest/latest_cell.h"
#include "ostrel/ingest/thread.h"
#include "ostrel/tripwire/evaluator.h"
#include "tripwire_builders.h"

namespace ostrel::tripwire {
namespace {

using testing::joint_band;
using testing::joints_at;
using testing::kMs;
using testing::kNaN;
using testing::stale_after;

constexpr std::int64_t kPeriod = 10 * kMs;

// One period of a scripted run: what the source yields, and the clock's time
// when it yields it.
struct ScriptStep {
  std::optional<ObsSnapshot> snapshot;
  std::int64_t now_ns = 0;
};

// Period k of a script, observation taken at the period's own time unless
// stated.
ScriptStep out(int k) { return {joints_at({0.9}, k * kPeriod), k * kPeriod}; }
ScriptStep in(int k) { return {joints_at({0.0}, k * kPeriod), k * kPeriod}; }
ScriptStep nan(int k) { return {joints_at({kNaN}, k * kPeriod), k * kPeriod}; }
ScriptStep gap(int k) { return {std::nullopt, k * kPeriod}; }
// An observation 100 ms old.
ScriptStep out_stale(int k) { return {joints_at({0.9}, k * kPeriod - 100 * kMs), k * kPeriod}; }
ScriptStep in_stale(int k) { return {joints_at({0.0}, k * kPeriod - 100 * kMs), k * kPeriod}; }

// Yields the script one step per period, setting the clock first, then shuts
// the evaluator down, so run() returns on the test thread.
class ScriptedSource final : public ObsSource {
 public:
  ScriptedSource(std::vector<ScriptStep> script, types::ManualClock& clock, ShutdownToken token)
      : script_(std::move(script)), clock_(clock), token_(std::move(token)) {}

  std::optional<ObsSnapshot> latest() override {
    if (next_ == script_.size()) {
      token_.shutdown();
      return std::nullopt;
    }
    const ScriptStep& step = script_[next_++];
    clock_.set(step.now_ns);
    return step.snapshot;
  }

 private:
  std::vector<ScriptStep> script_;
  std::size_t next_ = 0;
  types::ManualClock& clock_;
  ShutdownToken token_;
};

class RecordingSink final : public TripwireSink {
 public:
  void request(TripwireFire fire) override { requests.push_back(std::move(fire)); }
  std::vector<TripwireFire> requests;
};

struct Request {
  std::int64_t t_ns;
  const char* name;
  types::Verb verb;
};

struct LoopCase {
  const char* name;
  std::vector<Tripwire> tripwires;
  std::vector<ScriptStep> script;
  std::vector<Request> requests;
};

std::vector<LoopCase> loop_cases() {
  using types::Verb;
  std::vector<ScriptStep> ten_out;
  for (int k = 0; k < 10; ++k) ten_out.push_back(out(k));
  std::vector<ScriptStep> ten_gaps;
  for (int k = 0; k < 10; ++k) ten_gaps.push_back(gap(k));
  // The joint crosses at 0 and 3; the observation goes stale at 1 and stays
  // stale until 4.
  const std::vector<ScriptStep> two_crossings = {out(0), out_stale(1), in_stale(2), out_stale(3), out(4)};

  return {
      {"a joint outside for ten periods requests once", {joint_band()}, ten_out, {{0, "elbow", Verb::Hold}}},
      {"out, in, out requests twice",
       {joint_band()},
       {out(0), in(1), out(2)},
       {{0, "elbow", Verb::Hold}, {2 * kPeriod, "elbow", Verb::Hold}}},
      {"periods without a snapshot keep the crossing",
       {joint_band()},
       {out(0), gap(1), gap(2), out(3), in(4), gap(5), out(6)},
       {{0, "elbow", Verb::Hold}, {6 * kPeriod, "elbow", Verb::Hold}}},
      {"no snapshot ever: nothing fires, not even ObservationStale",
       {stale_after(0), joint_band()},
       ten_gaps,
       {}},
      {"a NaN position clears the crossing like an in-band one",
       {joint_band()},
       {out(0), nan(1), out(2)},
       {{0, "elbow", Verb::Hold}, {2 * kPeriod, "elbow", Verb::Hold}}},
      {"each tripwire keeps its own crossing",
       {joint_band("elbow", Verb::Hold), stale_after(50 * kMs, "stale", Verb::Estop)},
       two_crossings,
       {{0, "elbow", Verb::Hold}, {1 * kPeriod, "stale", Verb::Estop}, {3 * kPeriod, "elbow", Verb::Hold}}},
      // Matching fires to tripwires by name would request HOLD twice at 0 and
      // never request the e-stop.
      {"tripwires sharing a name keep separate crossings",
       {joint_band("guard", Verb::Hold), stale_after(50 * kMs, "guard", Verb::Estop)},
       two_crossings,
       {{0, "guard", Verb::Hold}, {1 * kPeriod, "guard", Verb::Estop}, {3 * kPeriod, "guard", Verb::Hold}}},
  };
}

TEST(EvaluatorLoopTest, RequestsOncePerCrossing) {
  for (const LoopCase& c : loop_cases()) {
    SCOPED_TRACE(c.name);
    const auto clock = std::make_shared<types::ManualClock>();
    ShutdownToken token;
    const Evaluator evaluator(c.tripwires, clock, std::chrono::nanoseconds(0), token);
    ScriptedSource source(c.script, *clock, token);
    RecordingSink sink;

    evaluator.run(source, sink);

    ASSERT_EQ(sink.requests.size(), c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sink.requests[i].t_ns, c.requests[i].t_ns);
      EXPECT_EQ(sink.requests[i].name, c.requests[i].name);
      EXPECT_EQ(sink.requests[i].verb, c.requests[i].verb);
    }
  }
}

// What the evaluator thread did, as seen through the collaborators a test
// hands it. Every member is guarded by mu; the thread reports through the
// condition variable and the test waits on it with a bound.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TripwireFire> requests;
  std::vector<std::string> thread_names;  // of each request's caller
  std::size_t reads = 0;
  bool sink_destroyed = false;

  // Waits until pred() holds, at most long enough to catch a hang rather
  // than to time anything.
  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), pred);
  }
  std::size_t request_count() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.size();
  }
  // Waits for `extra` more source reads than have happened so far.
  bool wait_reads(std::size_t extra) {
    std::unique_lock<std::mutex> lock(mu);
    const std::size_t target = reads + extra;
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return reads >= target; });
  }
};

// The session's kind of source: a copy of the cell's latest snapshot.
class CellSource final : public ObsSource {
 public:
  CellSource(std::shared_ptr<ingest::LatestCell<ObsSnapshot>> cell, Probe& probe)
      : cell_(std::move(cell)), probe_(probe) {}

  std::optional<ObsSnapshot> latest() override {
    const ObsSnapshot* value = cell_->latest();
    {
      std::lock_guard<std::mutex> lock(probe_.mu);
      ++probe_.reads;
    }
    probe_.cv.notify_all();
    if (value == nullptr) return std::nullopt;
    return *value;
  }

 private:
  std::shared_ptr<ingest::LatestCell<ObsSnapshot>> cell_;
  Probe& probe_;
};

class ProbeSink final : public TripwireSink {
 public:
  explicit ProbeSink(Probe& probe) : probe_(probe) {}
  ~ProbeSink() override {
    {
      std::lock_guard<std::mutex> lock(probe_.mu);
      probe_.sink_destroyed = true;
    }
    probe_.cv.notify_all();
  }

  void request(TripwireFire fire) override {
    {
      std::lock_guard<std::mutex> lock(probe_.mu);
      probe_.requests.push_back(std::move(fire));
      probe_.thread_names.push_back(ingest::current_thread_name());
    }
    probe_.cv.notify_all();
  }

 private:
  Probe& probe_;
};

// Joins `thread`, or stops the test binary if it does not end: a hang after
// shutdown is the fault under test, and failing beats waiting forever.
void join_or_abort(std::thread& thread) {
  std::promise<void> joined;
  std::future<void> done = joined.get_future();
  std::thread joiner([&] {
    thread.join();
    joined.set_value();
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fputs("the tripwire evaluator did not end after shutdown\n", stderr);
    std::abort();
  }
  joiner.join();
}

class EvaluatorThreadTest : public ::testing::Test {
 protected:
  std::expected<std::thread, SpawnError> spawn(std::vector<Tripwire> tripwires, std::chrono::nanoseconds period) {
    return spawn_evaluator(std::move(tripwires), clock_, std::make_unique<CellSource>(cell_, probe_),
                           std::make_unique<ProbeSink>(probe_), period, token_);
  }

  std::shared_ptr<types::ManualClock> clock_ = std::make_shared<types::ManualClock>(5 * kMs);
  void publish(const ObsSnapshot& snapshot) {
    ASSERT_TRUE(cell_->try_publish([&](ObsSnapshot& s) { s = snapshot; }));
  }

  std::shared_ptr<ingest::LatestCell<ObsSnapshot>> cell_ = std::make_shared<ingest::LatestCell<ObsSnapshot>>();
  ShutdownToken token_;
  Probe probe_;
};

TEST_F(EvaluatorThreadTest, NamedThreadRequestsAndShutdownCutsItsPeriodShort) {
  publish(joints_at({0.0, -0.9}, 5 * kMs));
  // A period far longer than any test: only shutdown can end the wait.
  std::expected<std::thread, SpawnError> thread = spawn({joint_band()}, std::chrono::hours(1));
  ASSERT_TRUE(thread.has_value());

  ASSERT_TRUE(probe_.wait([&] { return probe_.requests.size() == 1; }));
  token_.shutdown();
  join_or_abort(*thread);

  std::lock_guard<std::mutex> lock(probe_.mu);
  EXPECT_EQ(probe_.requests[0].name, "elbow");
  EXPECT_EQ(probe_.requests[0].detail, "joint 1 at -0.9000 rad within limit margin");
  EXPECT_EQ(probe_.requests[0].t_ns, 5 * kMs);
  EXPECT_EQ(probe_.thread_names[0], "ostrel-tripwire");
  EXPECT_EQ(probe_.reads, 1u);            // one evaluation, then the cut-short wait
  EXPECT_TRUE(probe_.sink_destroyed);     // the thread owned its collaborators
}

TEST_F(EvaluatorThreadTest, RequestsOncePerCrossingOverRealPeriods) {
  publish(joints_at({0.9}));
  std::expected<std::thread, SpawnError> thread = spawn({joint_band()}, std::chrono::milliseconds(1));
  ASSERT_TRUE(thread.has_value());

  ASSERT_TRUE(probe_.wait([&] { return probe_.requests.size() == 1; }));
  ASSERT_TRUE(probe_.wait_reads(10));
  EXPECT_EQ(probe_.request_count(), 1u);

  publish(joints_at({0.0}));
  // The read that ends third from now started after the publish, and the one
  // after it shows its evaluation finished.
  ASSERT_TRUE(probe_.wait_reads(3));
  EXPECT_EQ(probe_.request_count(), 1u);

  publish(joints_at({0.0, 0.0, -0.8}));
  ASSERT_TRUE(probe_.wait([&] { return probe_.requests.size() == 2; }));
  ASSERT_TRUE(probe_.wait_reads(10));
  EXPECT_EQ(probe_.request_count(), 2u);

  token_.shutdown();
  join_or_abort(*thread);
  std::lock_guard<std::mutex> lock(probe_.mu);
  EXPECT_EQ(probe_.requests[1].detail, "joint 2 at -0.8000 rad within limit margin");
}

TEST(ShutdownTokenTest, CopiesShareOneFlagAndAMoveKeepsIt) {
  const ShutdownToken token;
  const ShutdownToken copy = token;
  const ShutdownToken unrelated;
  EXPECT_FALSE(copy.is_shutdown());
  EXPECT_FALSE(token.wait_for(std::chrono::nanoseconds(0)));

  copy.shutdown();
  EXPECT_TRUE(token.is_shutdown());
  EXPECT_TRUE(token.wait_for(std::chrono::hours(1)));  // already set: no wait
  EXPECT_FALSE(unrelated.is_shutdown());

  ShutdownToken source = token;
  const ShutdownToken moved = std::move(source);
  EXPECT_TRUE(moved.is_shutdown());
  EXPECT_TRUE(source.is_shutdown());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace ostrel::tripwire
