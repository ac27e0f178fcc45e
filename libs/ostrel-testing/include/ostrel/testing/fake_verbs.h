// Test doubles for the integrator's verbs and reset hooks.
//
// Every fake writes each call into a shared VerbJournal (in call order, on
// entry), then behaves as told: succeed, fail with or without a text, block
// until a Latch opens, or take a fixed time. Tests wait on the journal rather
// than sleeping.
//
//   VerbJournal journal;
//   Latch gate;
//   ControlRegistry registry;
//   registry.send = std::make_shared<FakeSend>(journal, Behaviour::block(gate));
//   registry.hold = std::make_shared<FakeUnit>("hold", journal);
//   ...
//   ASSERT_TRUE(journal.wait_for_count(1, 5s));   // send entered
//   gate.open();                                   // send returns
//
// Thread safety: every member may be called from any thread. A Latch and a
// journal must outlive the fakes that use them (declare them first).
#ifndef OSTREL_TESTING_FAKE_VERBS_H_
#define OSTREL_TESTING_FAKE_VERBS_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/runtime/reset.h"
#include "ostrel/runtime/verbs.h"
#include "ostrel/types/action.h"
#include "ostrel/types/mutex.h"

namespace ostrel::runtime::testing {

// A one-shot gate: wait() blocks until open() (or a generous safety time-out,
// so a failing test cannot hang its process for ever).
class Latch {
 public:
  static constexpr std::chrono::seconds kSafetyTimeout{30};

  void open() {
    {
      types::MutexLock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when opened, false on the safety time-out.
  bool wait() {
    types::MutexLock lock(mu_);
    return cv_.wait_for(lock, kSafetyTimeout, [&]() REQUIRES(mu_) { return open_; });
  }

 private:
  types::Mutex mu_;
  types::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// The calls of every fake that shares it, in call order.
class VerbJournal {
 public:
  struct Call {
    std::string verb;                                 // "send", "hold", ... or a hook's name
    std::shared_ptr<const types::ActionChunk> chunk;  // send only
    std::string task;                                 // reset hooks only
    std::thread::id thread;                           // the calling thread
  };

  void record(Call call) {
    {
      types::MutexLock lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }

  std::vector<Call> calls() const {
    types::MutexLock lock(mu_);
    return calls_;
  }
  std::vector<std::string> verbs() const {
    types::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.verb);
    return out;
  }
  std::size_t count() const {
    types::MutexLock lock(mu_);
    return calls_.size();
  }
  // Waits until at least n calls were recorded. False on time-out.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
    types::MutexLock lock(mu_);
    return cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return calls_.size() >= n; });
  }

 private:
  mutable types::Mutex mu_;
  mutable types::CondVar cv_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

// What a fake does once it has recorded its call.
struct Behaviour {
  enum class Kind { Ok, Fail, FailWithoutText, Block, Slow };
  Kind kind = Kind::Ok;
  std::string text;                    // Fail
  Latch* latch = nullptr;              // Block
  std::chrono::nanoseconds delay{0};  // Slow

  static Behaviour ok() { return {}; }
  static Behaviour fail(std::string text) { return with(Kind::Fail, [&](Behaviour& b) { b.text = std::move(text); }); }
  static Behaviour fail_without_text() { return with(Kind::FailWithoutText, [](Behaviour&) {}); }
  // Blocks until the latch opens, then succeeds.
  static Behaviour block(Latch& latch) { return with(Kind::Block, [&](Behaviour& b) { b.latch = &latch; }); }
  // Takes `delay` (a stand-in for a slow robot), then succeeds.
  static Behaviour slow(std::chrono::nanoseconds delay) {
    return with(Kind::Slow, [&](Behaviour& b) { b.delay = delay; });
  }

  VerbResult perform() const {
    switch (kind) {
      case Kind::Ok:
        break;
      case Kind::Fail:
        return std::unexpected(VerbFailure{text});
      case Kind::FailWithoutText:
        return std::unexpected(VerbFailure{});
      case Kind::Block:
        latch->wait();
        break;
      case Kind::Slow:
        std::this_thread::sleep_for(delay);
        break;
    }
    return {};
  }

 private:
  template <class Fn>
  static Behaviour with(Kind kind, Fn&& fill) {
    Behaviour b;
    b.kind = kind;
    fill(b);
    return b;
  }
};

class FakeUnit final : public UnitVerb {
 public:
  FakeUnit(std::string name, VerbJournal& journal, Behaviour behaviour = Behaviour::ok())
      : name_(std::move(name)), journal_(journal), behaviour_(std::move(behaviour)) {}

  VerbResult call() override {
    journal_.record({name_, nullptr, {}, std::this_thread::get_id()});
    return behaviour_.perform();
  }

 private:
  const std::string name_;
  VerbJournal& journal_;
  const Behaviour behaviour_;
};

class FakeSend final : public SendVerb {
 public:
  explicit FakeSend(VerbJournal& journal, Behaviour behaviour = Behaviour::ok())
      : journal_(journal), behaviour_(std::move(behaviour)) {}

  VerbResult send(std::shared_ptr<const types::ActionChunk> chunk) override {
    journal_.record({"send", std::move(chunk), {}, std::this_thread::get_id()});
    return behaviour_.perform();
  }

 private:
  VerbJournal& journal_;
  const Behaviour behaviour_;
};

// A local reset hook that records (as `name`, with the task) and then reports
// `result`; blocking and slow behaviours apply before it reports, failing
// ones report ok false.
class FakeResetHook final : public ResetHook {
 public:
  FakeResetHook(std::string name, VerbJournal& journal, ResetHookResult result,
                Behaviour behaviour = Behaviour::ok())
      : name_(std::move(name)), journal_(journal), result_(result), behaviour_(std::move(behaviour)) {}

  ResetHookResult run(std::string_view task) override {
    journal_.record({name_, nullptr, std::string(task), std::this_thread::get_id()});
    if (!behaviour_.perform()) return {false, std::nullopt};
    return result_;
  }

 private:
  const std::string name_;
  VerbJournal& journal_;
  const ResetHookResult result_;
  const Behaviour behaviour_;
};

// A registry with every verb a recording FakeUnit / FakeSend on `journal`.
inline ControlRegistry recording_registry(VerbJournal& journal) {
  ControlRegistry registry;
  registry.estop = EstopRegistration{std::make_shared<FakeUnit>("estop", journal), false, std::nullopt};
  registry.send = std::make_shared<FakeSend>(journal);
  registry.hold = std::make_shared<FakeUnit>("hold", journal);
  registry.resume = std::make_shared<FakeUnit>("resume", journal);
  registry.home = std::make_shared<FakeUnit>("home", journal);
  return registry;
}

}  // namespace ostrel::runtime::testing

#endif  // OSTREL_TESTING_FAKE_VERBS_H_
