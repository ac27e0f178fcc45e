// Verb dispatch: the one thread that calls the integrator's verbs.
//
// The integrator registers up to five verbs (send, hold, resume, home,
// estop). None of them ever runs on the control loop or on the reducer: every
// invocation is a VerbRequest queued to VerbDispatch and executed, one at a
// time and in queue order, on "ostrel-verbs", so a slow or blocking verb
// cannot stall the state machine or the gate. An emergency stop skips the
// queue: request_estop() sets a flag that the thread checks before taking the
// next request, so a pending estop runs right after the call in progress (or
// at once when idle: an idle thread sleeps until a request, an estop or the
// stop flag wakes it).
//
// Every executed request is timed on the session clock and reported as a
// VerbOutcome; the "ostrel-verb-outcomes" pump (spawn_verb_outcome_pump)
// turns each into the state machine's VerbOutcome input.
//
// Ownership: VerbDispatch is shared by the reducer, the tripwire sink, the
// bypass pump and the session handles; the verbs are shared between the
// registry and the thread that calls them (the Python adapters keep their
// callables alive that way). Destroying the last VerbDispatch stops the
// thread and waits for the call in progress.
#ifndef OSTREL_RUNTIME_VERBS_H_
#define OSTREL_RUNTIME_VERBS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/ingest/channel.h"
#include "ostrel/runtime/ack.h"
#include "ostrel/runtime/control.h"
#include "ostrel/types/action.h"
#include "ostrel/types/grants.h"
#include "ostrel/types/mutex.h"
#include "ostrel/types/time.h"

namespace ostrel::runtime {

// One request for the dispatch thread: Hold, Resume, Home, Estop, or Send
// with its chunk.
struct VerbRequest {
  types::Verb verb = types::Verb::Hold;
  std::shared_ptr<const types::ActionChunk> chunk;  // Send only

  static VerbRequest hold() { return {types::Verb::Hold, nullptr}; }
  static VerbRequest resume() { return {types::Verb::Resume, nullptr}; }
  static VerbRequest home() { return {types::Verb::Home, nullptr}; }
  static VerbRequest estop() { return {types::Verb::Estop, nullptr}; }
  static VerbRequest send(std::shared_ptr<const types::ActionChunk> chunk) {
    return {types::Verb::Send, std::move(chunk)};
  }
};

// One executed request, as the dispatch thread reports it.
struct VerbOutcome {
  enum class Result : std::uint8_t { Ok, Failed, NotRegistered };
  Result result = Result::Ok;
  std::optional<std::string> failure_text;  // Failed only, when the verb gave one
  types::Verb verb = types::Verb::Send;
  std::int64_t duration_ns = 0;
  std::int64_t t_ns = 0;  // session time when the call returned
};

// The most recent dispatch durations, at most kWindow.
// Thread safety: any thread; one mutex held for one push or one copy.
class DispatchStats {
 public:
  static constexpr std::size_t kWindow = 256;

  void record(std::int64_t duration_ns);
  // Oldest first.
  std::vector<std::int64_t> durations() const;

 private:
  mutable types::Mutex mu_;
  std::deque<std::int64_t> durations_ GUARDED_BY(mu_);
};

namespace detail {
struct DispatchState;
}  // namespace detail

class VerbDispatch {
 public:
  // Starts "ostrel-verbs". Outcomes go to `outcomes`; the thread owns that
  // sender, so the outcome channel disconnects when the thread ends. If the
  // thread cannot be started the process stops with "spawn verb dispatch".
  static std::shared_ptr<VerbDispatch> spawn(ControlRegistry registry, std::shared_ptr<const types::Clock> clock,
                                             ingest::Sender<VerbOutcome> outcomes);

  VerbDispatch(const VerbDispatch&) = delete;
  VerbDispatch& operator=(const VerbDispatch&) = delete;
  // stop() and join().
  ~VerbDispatch();

  // Queues a request; false when the thread has ended (the request is
  // dropped). Callers ignore the result.
  bool queue(VerbRequest request) const;
  // Sets the estop-pending flag. Requests arriving before the thread looks
  // execute one estop.
  void request_estop();
  // A unit verb by name: HOLD, RESUME and HOME are queued, ESTOP pre-empts
  // through the flag. SEND has no unit form and is ignored.
  void request_unit(types::Verb verb);
  // Sets the stop flag: the thread ends after the call in progress; requests
  // still queued are never executed and report nothing.
  void stop();
  // Waits for the thread to end (after stop()). Idempotent. Returns at once
  // when called from the dispatch thread itself.
  void join();
  // True on the dispatch thread itself (inside a verb). Takes no lock.
  bool on_dispatch_thread() const;

  const DispatchStats& stats() const;

 private:
  VerbDispatch(std::shared_ptr<detail::DispatchState> state, ingest::Sender<VerbRequest> requests);

  // Shared with the thread, so the thread stays sound even if the last
  // handle is dropped from inside a verb (the thread is then detached).
  std::shared_ptr<detail::DispatchState> state_;
  ingest::Sender<VerbRequest> requests_;
  mutable types::Mutex join_mu_;
  std::thread thread_ GUARDED_BY(join_mu_);
};

// Starts "ostrel-verb-outcomes": each VerbOutcome becomes the input
// VerbOutcome { ok, verb, fault ADAPTER_ERROR unless ok, t_ns } with no
// acknowledgement group. Ends when the outcome channel disconnects (the
// dispatch thread ended). If the thread cannot be started the process stops
// with "spawn verb-outcome pump".
std::thread spawn_verb_outcome_pump(ingest::Receiver<VerbOutcome> outcomes, ingest::Sender<Injected> inputs);

// The input the pump makes of one outcome (the failure text is dropped).
fsm::input::VerbOutcome to_input(const VerbOutcome& outcome);

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_VERBS_H_
