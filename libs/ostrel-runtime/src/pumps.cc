#include "ostrel/runtime/pumps.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "ostrel/ingest/thread.h"

namespace ostrel::runtime {

namespace {

// No deadline: only the mirror ends the pause.
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// The pause between two turns: until changed(status) holds, or the session
// clock reaches `due`, or the session shuts down. True on shutdown.
template <class Changed>
bool pause(const Mirror& mirror, const types::Clock& clock, std::int64_t due, Changed changed) {
  if (due == kNoDeadline) return mirror.wait_until(changed).shutdown;
  const std::int64_t left = due - clock.stamp_now().first;
  if (left <= 0) return mirror.read().shutdown;
  const std::optional<Status> s = mirror.wait_until_for(changed, std::chrono::nanoseconds(left));
  return s && s->shutdown;
}

template <class Pump>
std::expected<std::thread, RuntimeError> spawn_pump(const char* name, const char* what, Pump pump) {
  try {
    return ingest::spawn_named(name, [pump = std::move(pump)]() mutable { pump.run(); });
  } catch (const std::system_error&) {
    return std::unexpected(RuntimeError::Fatal{what});
  }
}

}  // namespace

void ResetDeclarations::set_episode(types::EpisodeId id, std::optional<ResetSpec> pre,
                                    std::optional<ResetSpec> post) {
  std::optional<Episode> replaced = Episode{std::move(id), std::move(pre), std::move(post)};
  {
    types::MutexLock lock(mu_);
    std::swap(episode_, replaced);
  }
  // The replaced hooks are released here, unlocked: releasing a host-language
  // hook may need that language's own lock.
}

std::optional<ResetSpec> ResetDeclarations::effective_pre(const types::EpisodeId& id) const {
  types::MutexLock lock(mu_);
  return episode_ && episode_->id == id ? episode_->pre : default_pre_;
}

std::optional<ResetSpec> ResetDeclarations::effective_post(const types::EpisodeId& id) const {
  types::MutexLock lock(mu_);
  return episode_ && episode_->id == id ? episode_->post : default_post_;
}

ResetHookResult run_reset_hook(ResetHook& hook, std::string_view task) {
  try {
    return hook.run(task);
  } catch (...) {
    // The hook's thread must survive it; a hook that could not say how the
    // reset went did not reset.
    return ResetHookResult{false, std::nullopt};
  }
}

bool BypassPump::turn() {
  const Status status = p_.mirror->read();
  if (status.shutdown) return false;
  seen_mode_ = status.gate_mode;
  seen_claim_held_ = status.claim_held;
  next_turn_ns_.reset();
  const std::int64_t now = p_.clock->stamp_now().first;
  const std::optional<std::uint64_t> last = p_.gate->tick_stats().last_tick();
  const bool fresh = last.has_value() && now - static_cast<std::int64_t>(*last) <= kStallNs;
  // The same input is repeated every period while its condition holds; the
  // state machine ignores the repeats until the mirror shows the new mode.
  switch (status.gate_mode) {
    case static_cast<std::uint8_t>(fsm::GateMode::Intervention):
      if (!status.claim_held) break;
      if (fresh) {
        // The caller stalls once its last tick is older than kStallNs; a
        // tick meanwhile moves the deadline, which the next turn sees.
        next_turn_ns_ = static_cast<std::int64_t>(*last) + kStallNs + 1;
      } else {
        p_.inputs.send(Injected{fsm::input::CallerStalled{.t_ns = now}, nullptr});
        next_turn_ns_ = now + kPumpPeriodNs;
      }
      break;
    case static_cast<std::uint8_t>(fsm::GateMode::Bypass):
      // The caller's ticks wake no one, so its return is looked for every
      // period while the runtime drives the robot.
      next_turn_ns_ = now + kPumpPeriodNs;
      if (fresh) {
        p_.inputs.send(Injected{fsm::input::CallerResumed{.t_ns = now}, nullptr});
      } else {
        dispatch_due_intervention(now, status);
      }
      break;
    case static_cast<std::uint8_t>(fsm::GateMode::Reset):
      // Steps reach the intake without waking the pump: it looks every
      // period, and sooner when a queued step falls due.
      if (!status.claim_held) break;
      next_turn_ns_ = now + kPumpPeriodNs;
      dispatch_due_intervention(now, status);
      break;
    default:  // PASSTHROUGH, or nothing published yet
      break;
  }
  return true;
}

void BypassPump::dispatch_due_intervention(std::int64_t now, const Status& status) {
  std::optional<gate::OwnedAction> due = p_.gate->pop_due(now);
  // One step per turn. A step falling due before the period is over gets a
  // turn at its due time; a backlog of steps already due leaves one per
  // period, as it always has, rather than in one burst.
  if (const std::optional<std::int64_t> next = p_.gate->next_due_ns(); next && *next > now) {
    next_turn_ns_ = std::min(*next_turn_ns_, *next);
  }
  if (!due) return;
  ++count_;
  const types::ProvenanceTag provenance = status.active_provenance.value_or(types::ProvenanceTag{});
  p_.dispatched.send(DispatchedAction{.values = due->values,
                                      .gripper = due->gripper,
                                      .part = due->part,
                                      .provenance = provenance,
                                      .t_ns = now,
                                      .seq = count_});
  auto chunk = std::make_shared<types::ActionChunk>();
  chunk->provenance = provenance;
  chunk->steps.push_back(
      types::Step{.gripper = due->gripper, .values = std::move(due->values), .part = std::move(due->part)});
  chunk->source_id = types::SharedStr(kSourceId);
  chunk->width = p_.width;
  chunk->t_emitted_ns = now;
  chunk->t_obs_ns = now;
  chunk->seq = count_;
  p_.verbs->queue(VerbRequest::send(std::move(chunk)));
}

void BypassPump::run() {
  while (turn()) {
    const std::uint8_t mode = seen_mode_;
    const bool claim_held = seen_claim_held_;
    if (pause(*p_.mirror, *p_.clock, next_turn_ns_.value_or(kNoDeadline),
              [&](const Status& s) { return s.gate_mode != mode || s.claim_held != claim_held; })) {
      return;
    }
  }
}

std::expected<std::thread, RuntimeError> spawn_bypass_pump(BypassPump pump) {
  return spawn_pump("ostrel-bypass-pump", "spawn bypass pump", std::move(pump));
}

bool ResetPump::turn() {
  const Status status = p_.mirror->read();
  if (status.shutdown) return false;
  seen_episode_ = status.episode_id;
  seen_phase_ = status.phase;
  deferred_ = false;
  if (!status.episode_id) return true;
  const types::EpisodeId& id = *status.episode_id;
  if (status.phase_is(fsm::PhaseKind::Resetting) && pre_handled_ != id) {
    pre_reset(id);
  } else if (status.phase_is(fsm::PhaseKind::PostReset) && post_handled_ != id) {
    post_reset(id);
  }
  return true;
}

void ResetPump::pre_reset(const types::EpisodeId& id) {
  const std::optional<ResetSpec> spec = p_.resets->effective_pre(id);
  if (spec && std::holds_alternative<RemoteReset>(*spec)) {
    pre_handled_ = id;  // the control plane drives the window
    return;
  }
  if (p_.pending_pre_reset->get() == id) {  // the session handle runs it
    deferred_ = true;
    return;
  }
  const Status again = p_.mirror->read();
  if (!again.episode_is(id) || !again.phase_is(fsm::PhaseKind::Resetting)) return;
  pre_handled_ = id;
  ResetHookResult result{.ok = true, .verified = true};
  if (spec) result = run_reset_hook(*std::get<LocalReset>(*spec).hook, p_.task->get());
  p_.inputs.send(Injected{
      fsm::input::ResetResult{.t_ns = now(), .ok = result.ok, .verification = result.verification()}, nullptr});
}

void ResetPump::post_reset(const types::EpisodeId& id) {
  post_handled_ = id;
  const std::optional<ResetSpec> spec = p_.resets->effective_post(id);
  const auto* local = spec ? std::get_if<LocalReset>(&*spec) : nullptr;
  if (local == nullptr) return;  // none, or a window the control plane drives
  const ResetHookResult result = run_reset_hook(*local->hook, p_.task->get());
  p_.inputs.send(Injected{fsm::input::PostResetResult{.t_ns = now(), .ok = result.ok, .detail = {}}, nullptr});
}

void ResetPump::run() {
  // A hook is due only when the mirror shows a new episode or phase, or when
  // the session handle drops a pre-reset it had claimed.
  while (turn()) {
    if (pause(*p_.mirror, *p_.clock, deferred_ ? now() + kPumpPeriodNs : kNoDeadline,
              [&](const Status& s) { return s.phase != seen_phase_ || s.episode_id != seen_episode_; })) {
      return;
    }
  }
}

std::expected<std::thread, RuntimeError> spawn_reset_pump(ResetPump pump) {
  return spawn_pump("ostrel-reset-hooks", "spawn reset pump", std::move(pump));
}

}  // namespace ostrel::runtime
