/*
 * Exercises the verb dispatcher, which runs queued verb requests from a ControlRegistry on its own
 * thread and sends one VerbOutcome per request down a channel, and the pump that turns those
 * outcomes into reducer inputs. An estop request goes ahead of queued work but never interrupts
 * the call already running. The fixture gives each dispatcher a fresh outcome channel and a shared
 * ManualClock, so durations and stamps are exact session-time numbers rather than wall time.
 * Blocking fakes hold the dispatch thread on a Latch until the test opens it, which makes the
 * queue order observable.
 */
#include "ostrel/runtime/verbs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "ostrel/ingest/thread.h"
#include "ostrel/testing/fake_verbs.h"
#include "ostrel/testing/rig.h"

namespace ostrel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using testing::os_thread_names;
using testing::FakeSend;
using testing::FakeUnit;
using testing::Latch;
using testing::VerbJournal;
using Result = VerbOutcome::Result;

using testing::kWait;

// Returns fewer than n outcomes when a wait of kWait passes with nothing, or the channel closes;
// callers assert on the size before indexing.
std::vector<VerbOutcome> take_outcomes(ingest::Receiver<VerbOutcome>& rx, std::size_t n) {
  std::vector<VerbOutcome> out;
  while (out.size() < n) {
    auto o = rx.recv_for(kWait);
    if (!o) break;
    out.push_back(std::move(*o));
  }
  return out;
}

class VerbDispatchTest : public ::testing::Test {
 protected:
  // The sender goes to the dispatcher and the receiver stays here, so the channel disconnects once
  // the dispatch thread has ended and dropped its sender.
  std::shared_ptr<VerbDispatch> spawn(ControlRegistry registry) {
    auto [tx, rx] = ingest::make_channel<VerbOutcome>();
    outcomes_.emplace(std::move(rx));
    return VerbDispatch::spawn(std::move(registry), clock_, std::move(tx));
  }
  ingest::Receiver<VerbOutcome>& outcomes() { return *outcomes_; }

  Latch latch_;
  VerbJournal journal_;
  std::shared_ptr<types::ManualClock> clock_ = std::make_shared<types::ManualClock>(1'000);
  std::optional<ingest::Receiver<VerbOutcome>> outcomes_;
};

// The send blocks, so hold, home and two estop requests pile up behind it; the expected order
// send, estop, hold, home shows estop jumping the queue, and the count of 4 after stop and join
// shows the repeated request ran once.
TEST_F(VerbDispatchTest, EstopRequestedDuringASlowSendRunsNextAndOnce) {
  ControlRegistry registry = testing::recording_registry(journal_);
  registry.send = std::make_shared<FakeSend>(journal_, Behaviour::block(latch_));
  auto dispatch = spawn(std::move(registry));

  ASSERT_TRUE(dispatch->queue(VerbRequest::send(std::make_shared<types::ActionChunk>())));
  ASSERT_TRUE(journal_.wait_for_count(1, kWait));  // the send is running
  dispatch->queue(VerbRequest::hold());
  dispatch->queue(VerbRequest::home());
  dispatch->request_estop();
  dispatch->request_estop();
  latch_.open();

  ASSERT_TRUE(journal_.wait_for_count(4, kWait));
  const auto got = take_outcomes(outcomes(), 4);
  EXPECT_EQ(journal_.verbs(), (std::vector<std::string>{"send", "estop", "hold", "home"}));
  ASSERT_EQ(got.size(), 4u);
  const types::Verb order[] = {types::Verb::Send, types::Verb::Estop, types::Verb::Hold, types::Verb::Home};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].verb, order[i]) << i;
    EXPECT_EQ(got[i].result, Result::Ok) << i;
  }
  // Nothing else ran: the second estop request was folded into the first.
  dispatch->stop();
  dispatch->join();
  EXPECT_EQ(journal_.count(), 4u);
}

TEST_F(VerbDispatchTest, EstopWhileIdleRuns) {
  auto dispatch = spawn(testing::recording_registry(journal_));
  dispatch->request_estop();
  ASSERT_TRUE(journal_.wait_for_count(1, kWait));
  EXPECT_EQ(journal_.verbs(), std::vector<std::string>{"estop"});
}

// A verb that takes 5 ms of session time.
class TimedUnit final : public UnitVerb {
 public:
  explicit TimedUnit(types::ManualClock& clock) : clock_(clock) {}
  // Advancing the shared clock inside the call makes the dispatcher measure exactly 5'000'000 ns
  // for it.
  VerbResult call() override {
    thread_name = ingest::current_thread_name();
    clock_.advance(5'000'000);
    return {};
  }
  std::string thread_name;

 private:
  types::ManualClock& clock_;
};

TEST_F(VerbDispatchTest, OutcomesReportResultTimingAndUnregisteredVerbs) {
  ControlRegistry registry;
  auto timed = std::make_shared<TimedUnit>(*clock_);
  registry.estop = EstopRegistration{timed, true, 1'000'000};
  registry.hold = std::make_shared<FakeUnit>("hold", journal_, Behaviour::fail("gripper jammed"));
  registry.resume = std::make_shared<FakeUnit>("resume", journal_, Behaviour::fail_without_text());
  // No home and no send.
  auto dispatch = spawn(std::move(registry));

  struct Case {
    const char* name;
    VerbRequest request;
    Result result;
    std::optional<std::string> text;
    std::int64_t duration_ns;
  };
  // Each case is issued alone and its outcome awaited before the next, so outcomes cannot
  // interleave. With the clock starting at 1'000, the timed estop reports t_ns 5'001'000; every
  // later case starts from 5'001'000 and takes 0 ns.
  const Case cases[] = {
      {"timed estop", VerbRequest::estop(), Result::Ok, std::nullopt, 5'000'000},
      {"failure with text", VerbRequest::hold(), Result::Failed, "gripper jammed", 0},
      {"failure without text", VerbRequest::resume(), Result::Failed, std::nullopt, 0},
      {"home not registered", VerbRequest::home(), Result::NotRegistered, std::nullopt, 0},
      {"send not registered", VerbRequest::send(nullptr), Result::NotRegistered, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first element of the stamp is the session-time ns that the outcome's t_ns is checked
    // against.
    const std::int64_t before = clock_->stamp_now().first;
    if (c.request.verb == types::Verb::Estop) {
      dispatch->request_estop();
    } else {
      dispatch->queue(c.request);
    }
    auto got = take_outcomes(outcomes(), 1);
    ASSERT_EQ(got.size(), 1u);
    const VerbOutcome& o = got[0];
    EXPECT_EQ(o.verb, c.request.verb);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.failure_text, c.text);
    EXPECT_EQ(o.duration_ns, c.duration_ns);
    // t_ns is the end of the call: its start plus its duration.
    EXPECT_EQ(o.t_ns, before + c.duration_ns);

    // Any result other than Ok, NotRegistered included, becomes a not-ok input with an
    // ADAPTER_ERROR fault.
    const fsm::input::VerbOutcome in = to_input(o);
    EXPECT_EQ(in.ok, c.result == Result::Ok);
    EXPECT_EQ(in.verb, c.request.verb);
    EXPECT_EQ(in.t_ns, o.t_ns);
    EXPECT_EQ(in.fault, in.ok ? std::nullopt : std::optional(v0::FAULT_KIND_ADAPTER_ERROR));
  }
  EXPECT_EQ(timed->thread_name, "ostrel-verbs");
  // Only hold and resume are journalled: the timed estop does not journal, and the unregistered
  // verbs called nothing.
  EXPECT_EQ(journal_.verbs(), (std::vector<std::string>{"hold", "resume"}));
  // Stats hold one duration per request in run order, the unregistered ones included at 0.
  EXPECT_EQ(dispatch->stats().durations(), (std::vector<std::int64_t>{5'000'000, 0, 0, 0, 0}));
}

TEST_F(VerbDispatchTest, StopWithAVerbBlockedReturnsAfterThatCallAndDropsTheQueue) {
  ControlRegistry registry = testing::recording_registry(journal_);
  registry.hold = std::make_shared<FakeUnit>("hold", journal_, Behaviour::block(latch_));
  auto dispatch = spawn(std::move(registry));
  dispatch->queue(VerbRequest::hold());
  ASSERT_TRUE(journal_.wait_for_count(1, kWait));
  dispatch->queue(VerbRequest::home());

  // Stop cannot end a call in progress, so join stays blocked until the latch opens; the home
  // queued behind the hold is dropped unrun.
  dispatch->stop();
  auto joined = std::async(std::launch::async, [&] { dispatch->join(); });
  EXPECT_EQ(joined.wait_for(20ms), std::future_status::timeout);  // still inside hold
  latch_.open();
  ASSERT_EQ(joined.wait_for(kWait), std::future_status::ready);

  // The hold reported; the queued home never ran; the outcome channel closed
  // with the thread.
  const auto got = take_outcomes(outcomes(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].verb, types::Verb::Hold);
  EXPECT_EQ(outcomes().recv_for(kWait).error(), ingest::RecvError::Disconnected);
  EXPECT_EQ(journal_.verbs(), std::vector<std::string>{"hold"});
  // After stop, queueing returns false.
  EXPECT_FALSE(dispatch->queue(VerbRequest::home()));
}

TEST_F(VerbDispatchTest, AThrowingVerbFailsWithoutText) {
  // The exception becomes a Failed outcome with no text; the second home proves the dispatch
  // thread kept running.
  struct Throwing final : UnitVerb {
    VerbResult call() override { throw std::runtime_error("boom"); }
  };
  ControlRegistry registry;
  registry.home = std::make_shared<Throwing>();
  auto dispatch = spawn(std::move(registry));
  dispatch->queue(VerbRequest::home());
  dispatch->queue(VerbRequest::home());
  const auto got = take_outcomes(outcomes(), 2);
  ASSERT_EQ(got.size(), 2u);  // the thread survived the first
  EXPECT_EQ(got[1].result, Result::Failed);
  EXPECT_EQ(got[1].failure_text, std::nullopt);
}

// Of 300 recorded durations 0..299, only the newest kWindow remain, oldest first: front is 300 -
// kWindow and back is 299.
TEST(DispatchStatsTest, KeepsTheLatestWindow) {
  DispatchStats stats;
  for (std::int64_t i = 0; i < 300; ++i) stats.record(i);
  const auto d = stats.durations();
  ASSERT_EQ(d.size(), DispatchStats::kWindow);
  EXPECT_EQ(d.front(), 300 - static_cast<std::int64_t>(DispatchStats::kWindow));
  EXPECT_EQ(d.back(), 299);
}

TEST(VerbOutcomePumpTest, TurnsOutcomesIntoInputsAndEndsWithTheDispatcher) {
  auto [outcome_tx, outcome_rx] = ingest::make_channel<VerbOutcome>();
  auto [in_tx, in_rx] = ingest::make_channel<Injected>();
  std::thread pump = spawn_verb_outcome_pump(std::move(outcome_rx), std::move(in_tx));
  // The fifth field, 20, is what the pump copies into the input's t_ns.
  outcome_tx.send(VerbOutcome{Result::Ok, std::nullopt, types::Verb::Hold, 10, 20});
  outcome_tx.send(VerbOutcome{Result::Failed, "why", types::Verb::Home, 1, 30});
  std::vector<fsm::input::VerbOutcome> inputs;
  for (int i = 0; i < 2; ++i) {
    auto in = in_rx.recv_for(kWait);
    ASSERT_TRUE(in.has_value());
    // Pump inputs carry no ack.
    EXPECT_EQ(in->ack, nullptr);
    inputs.push_back(std::get<fsm::input::VerbOutcome>(in->input));
  }
  // The pump named itself before it handled anything.
  EXPECT_EQ(os_thread_names().count("ostrel-verb-out"), 1u);
  EXPECT_TRUE(inputs[0].ok);
  EXPECT_EQ(inputs[0].verb, types::Verb::Hold);
  EXPECT_EQ(inputs[0].t_ns, 20);
  EXPECT_EQ(inputs[0].fault, std::nullopt);
  EXPECT_FALSE(inputs[1].ok);
  EXPECT_EQ(inputs[1].fault, v0::FAULT_KIND_ADAPTER_ERROR);

  { auto drop = std::move(outcome_tx); }  // the dispatch thread ended
  pump.join();
  EXPECT_EQ(in_rx.recv_for(kWait).error(), ingest::RecvError::Disconnected);
}

}  // namespace
}  // namespace ostrel::runtime
