#include "ostrel/runtime/verbs.h"

#include <chrono>
#include <utility>

#include "ostrel/ingest/doorbell.h"
#include "spawn.h"

namespace ostrel::runtime {

namespace {

using ingest::RecvError;

// The outcome pump blocks with no deadline in effect; it only needs to wake
// for values or for the disconnect, both of which notify it.
constexpr std::chrono::hours kOutcomeWait{1};

}  // namespace

void DispatchStats::record(std::int64_t duration_ns) {
  types::MutexLock lock(mu_);
  while (durations_.size() >= kWindow) durations_.pop_front();
  durations_.push_back(duration_ns);
}

std::vector<std::int64_t> DispatchStats::durations() const {
  types::MutexLock lock(mu_);
  return {durations_.begin(), durations_.end()};
}

namespace detail {

struct DispatchState {
  ControlRegistry registry;
  std::shared_ptr<const types::Clock> clock;
  // Set by request_estop(), read-and-cleared by the dispatch loop in one
  // exchange; both seq_cst, so two requests before the loop looks execute
  // one estop and none is lost between the loop's exchange and a new store.
  std::atomic<bool> estop_pending{false};
  // Set by stop(), read by the loop before every pass; seq_cst store/load.
  std::atomic<bool> stop{false};
  // An idle loop sleeps on it: rung by every queued request, by the request
  // queue's last sender going, and by request_estop() and stop() after their
  // store, so the loop, which reads the ring count before both flags, sees
  // the store or the ring.
  std::shared_ptr<ingest::Doorbell> bell = std::make_shared<ingest::Doorbell>();
  // The dispatch thread's id while it runs, stored by the thread itself at
  // its start and cleared at its end; read lock-free by on_dispatch_thread()
  // (a verb may ask while its thread is being joined under join_mu_). Only
  // the dispatch thread ever compares equal, so relaxed suffices.
  std::atomic<std::thread::id> thread_id{};
  DispatchStats stats;
};

}  // namespace detail

namespace {

using detail::DispatchState;

// The registered verb's result, or nothing when the verb is not registered.
std::optional<VerbResult> call_verb(const ControlRegistry& registry, const VerbRequest& request) {
  const auto unit = [](const std::shared_ptr<UnitVerb>& verb) -> std::optional<VerbResult> {
    if (!verb) return std::nullopt;
    return verb->call();
  };
  try {
    switch (request.verb) {
      case types::Verb::Hold:
        return unit(registry.hold);
      case types::Verb::Resume:
        return unit(registry.resume);
      case types::Verb::Home:
        return unit(registry.home);
      case types::Verb::Estop:
        return unit(registry.estop ? registry.estop->verb : nullptr);
      case types::Verb::Send:
        if (!registry.send) return std::nullopt;
        return registry.send->send(request.chunk);
    }
    return std::nullopt;
  } catch (...) {
    // A verb that throws failed without words; the thread must survive it.
    return VerbResult(std::unexpected(VerbFailure{}));
  }
}

void execute(DispatchState& state, const VerbRequest& request, const ingest::Sender<VerbOutcome>& outcomes) {
  const std::int64_t t0 = state.clock->stamp_now().first;
  const std::optional<VerbResult> result = call_verb(state.registry, request);
  const std::int64_t t1 = state.clock->stamp_now().first;
  state.stats.record(t1 - t0);

  VerbOutcome outcome;
  outcome.verb = request.verb;
  outcome.duration_ns = t1 - t0;
  outcome.t_ns = t1;
  if (!result) {
    outcome.result = VerbOutcome::Result::NotRegistered;
  } else if (!result->has_value()) {
    outcome.result = VerbOutcome::Result::Failed;
    outcome.failure_text = result->error().text;
  }
  outcomes.send(std::move(outcome));
}

void dispatch_loop(DispatchState& state, ingest::Receiver<VerbRequest>& requests,
                   const ingest::Sender<VerbOutcome>& outcomes) {
  for (;;) {
    const std::uint64_t seen = state.bell->rings();
    if (state.stop.load(std::memory_order_seq_cst)) return;
    if (state.estop_pending.exchange(false, std::memory_order_seq_cst)) {
      execute(state, VerbRequest::estop(), outcomes);
      continue;
    }
    auto request = requests.try_recv();
    if (request) {
      execute(state, *request, outcomes);
    } else if (request.error() == RecvError::Disconnected) {
      return;
    } else {
      state.bell->wait(seen);
    }
  }
}

}  // namespace

VerbDispatch::VerbDispatch(std::shared_ptr<DispatchState> state, ingest::Sender<VerbRequest> requests)
    : state_(std::move(state)), requests_(std::move(requests)) {}

std::shared_ptr<VerbDispatch> VerbDispatch::spawn(ControlRegistry registry, std::shared_ptr<const types::Clock> clock,
                                                  ingest::Sender<VerbOutcome> outcomes) {
  auto [tx, rx] = ingest::make_channel<VerbRequest>();
  auto state = std::make_shared<DispatchState>();
  rx.ring_on_send(state->bell);
  state->registry = std::move(registry);
  state->clock = std::move(clock);
  std::shared_ptr<VerbDispatch> dispatch(new VerbDispatch(state, std::move(tx)));
  types::MutexLock lock(dispatch->join_mu_);
  dispatch->thread_ = detail::spawn_or_abort(
      "ostrel-verbs", "spawn verb dispatch",
      [state = std::move(state), rx = std::move(rx), outcomes = std::move(outcomes)]() mutable {
        state->thread_id.store(std::this_thread::get_id(), std::memory_order_relaxed);
        dispatch_loop(*state, rx, outcomes);
        state->thread_id.store(std::thread::id(), std::memory_order_relaxed);
      });
  return dispatch;
}

VerbDispatch::~VerbDispatch() {
  stop();
  join();
}

bool VerbDispatch::queue(VerbRequest request) const { return requests_.send(std::move(request)); }

void VerbDispatch::request_estop() {
  state_->estop_pending.store(true, std::memory_order_seq_cst);
  state_->bell->ring();
}

void VerbDispatch::request_unit(types::Verb verb) {
  switch (verb) {
    case types::Verb::Hold:
      queue(VerbRequest::hold());
      break;
    case types::Verb::Resume:
      queue(VerbRequest::resume());
      break;
    case types::Verb::Home:
      queue(VerbRequest::home());
      break;
    case types::Verb::Estop:
      request_estop();
      break;
    case types::Verb::Send:
      break;
  }
}

void VerbDispatch::stop() {
  state_->stop.store(true, std::memory_order_seq_cst);
  state_->bell->ring();
}

void VerbDispatch::join() {
  types::MutexLock lock(join_mu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last handle was dropped from inside a verb: the thread holds the
    // state it needs and ends on its own after this call.
    thread_.detach();
    return;
  }
  thread_.join();
}

bool VerbDispatch::on_dispatch_thread() const {
  return state_->thread_id.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

const DispatchStats& VerbDispatch::stats() const { return state_->stats; }

fsm::input::VerbOutcome to_input(const VerbOutcome& outcome) {
  fsm::input::VerbOutcome in;
  in.t_ns = outcome.t_ns;
  in.ok = outcome.result == VerbOutcome::Result::Ok;
  in.verb = outcome.verb;
  if (!in.ok) in.fault = v0::FAULT_KIND_ADAPTER_ERROR;
  return in;
}

std::thread spawn_verb_outcome_pump(ingest::Receiver<VerbOutcome> outcomes, ingest::Sender<Injected> inputs) {
  return detail::spawn_or_abort(
      "ostrel-verb-outcomes", "spawn verb-outcome pump",
      [outcomes = std::move(outcomes), inputs = std::move(inputs)]() mutable {
        for (;;) {
          auto outcome = outcomes.recv_for(kOutcomeWait);
          if (outcome) {
            inputs.send(Injected{to_input(*outcome), nullptr});
          } else if (outcome.error() == RecvError::Disconnected) {
            return;
          }
        }
      });
}

}  // namespace ostrel::runtime
