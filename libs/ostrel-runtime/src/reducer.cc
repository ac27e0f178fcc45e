/*
 * Owns the session's state machine and is the one thread that steps it. Each turn drains the
 * recorder, reads the mirror, uplinks due proprio samples and fires due timers, then waits for one
 * injected input no longer than the nearest timer deadline. An accepted input replaces the state;
 * its effects then drive the gate, verbs, timers, lease tokens, events and successor opens. Next
 * the episode record is closed if the episode is terminal, and the mirror is republished before
 * the input's ack is answered. Shutdown or a disconnected input channel ends the loop after
 * closing any record still open.
 */
#include "ostrel/runtime/reducer.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "spawn.h"

namespace ostrel::runtime {

namespace {

bool phase_is(const fsm::EpisodeState& episode, fsm::PhaseKind kind) { return episode.phase.kind == kind; }

}  // namespace

// fsm_ is built from config_, so this relies on config_ being declared before fsm_, since members
// initialise in declaration order.
Reducer::Reducer(ReducerParts parts, RecorderParts recording)
    : config_(std::move(parts.config)),
      fsm_(config_),
      recorder_(std::move(recording)),
      space_(std::move(parts.space)),
      post_reset_spec_(std::move(parts.post_reset_spec)),
      clock_(std::move(parts.clock)),
      gate_(std::move(parts.gate)),
      verbs_(std::move(parts.verbs)),
      mirror_(std::move(parts.mirror)),
      client_(std::move(parts.client)),
      inputs_(std::move(parts.inputs)),
      tokens_(parts.token_seed ? types::UuidMaker(*parts.token_seed) : types::UuidMaker()) {}

Reducer::~Reducer() = default;

// A receive that merely times out loops back to begin_turn, which is how timers fire when no input
// arrives.
void Reducer::run(std::unique_ptr<Reducer> reducer, ingest::Receiver<Injected> inputs) {
  for (;;) {
    const std::optional<std::int64_t> now = reducer->begin_turn();
    if (!now) return;
    // Bounded by wait_budget, so a timer due in 5 ms wakes the loop after at most 5 ms even if the
    // channel stays silent.
    auto input = inputs.recv_for(reducer->wait_budget(*now));
    if (input) {
      reducer->step_and_apply(std::move(*input));
    } else if (input.error() == ingest::RecvError::Disconnected) {
      // Nobody can reach the session any more; keep what was recorded.
      reducer->finalize_episode_if_terminal(true);
      return;
    }
  }
}

std::thread spawn_reducer(std::unique_ptr<Reducer> reducer, ingest::Receiver<Injected> inputs) {
  return detail::spawn_or_abort("ostrel-reducer", "spawn reducer",
                                [reducer = std::move(reducer), inputs = std::move(inputs)]() mutable {
                                  Reducer::run(std::move(reducer), std::move(inputs));
                                });
}

// Returns the turn's timestamp, or nothing on shutdown after force-closing any open record. One
// timestamp is shared by the proprio uplink and the timer check.
std::optional<std::int64_t> Reducer::begin_turn() {
  recorder_.drain();
  const Status status = mirror_->read();
  if (status.shutdown) {
    finalize_episode_if_terminal(true);
    return std::nullopt;
  }
  const std::int64_t t = now();
  uplink_proprio(t, status.parts_enabled);
  fire_due_timers(t);
  return t;
}

// With no timers the wait is kMaxWait. A timer 5 ms ahead (and kMaxWait longer than that) gives 5
// ms. Any timer already due gives 0, so recv_for returns at once and the next turn fires it.
std::chrono::nanoseconds Reducer::wait_budget(std::int64_t now) const {
  std::int64_t budget = std::chrono::nanoseconds(kMaxWait).count();
  for (const auto& [kind, deadline] : timers_) {
    // Written to stay clear of overflow: deadlines may be saturated at the
    // i64 maximum and now may be anything.
    if (deadline <= now) return std::chrono::nanoseconds(0);
    if (deadline - now < budget) budget = deadline - now;
  }
  return std::chrono::nanoseconds(budget);
}

// Due timers are copied out first because each firing runs step_and_apply, which may arm or cancel
// entries in timers_. stable_sort fires them in deadline order and keeps list order for equal
// deadlines. TimerFired carries the timer's own deadline, not the turn's time.
void Reducer::fire_due_timers(std::int64_t now) {
  std::vector<Timer> due;
  for (const Timer& timer : timers_) {
    if (timer.second <= now) due.push_back(timer);
  }
  std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.second < b.second; });
  for (const Timer& timer : due) {
    // An earlier firing of this turn may have cancelled or re-armed this
    // timer; a cancelled timer must not fire (it would, say, time out the
    // reset window of an episode that already ended).
    const auto it = std::find(timers_.begin(), timers_.end(), timer);
    if (it == timers_.end()) continue;
    timers_.erase(it);
    step_and_apply(Injected{fsm::input::TimerFired{.t_ns = timer.second, .kind = timer.first}, nullptr});
  }
}

// Each part is sent at most once per kUplinkIntervalNs. With a 100 ms interval and last_sent at 0,
// a turn at 100 ms skips it and one at 101 ms sends it. Named parts are held back while parts are
// disabled; the empty-named part is not. last_sent moves only on a send.
void Reducer::uplink_proprio(std::int64_t now, bool parts_enabled) {
  if (!client_) return;
  for (auto& [name, part] : recorder_.parts()) {  // name order
    if (!part.holds_anything()) continue;
    if (part.last_sent && now - *part.last_sent <= kUplinkIntervalNs) continue;
    if (!name.empty() && !parts_enabled) continue;
    part.last_sent = now;
    v0::ObservationUpdate update;
    update.set_t_ns(now);
    *update.mutable_proprio() = recorder_.proprio_sample_for(name);
    client_->send(std::move(update));
  }
}

// A rejected input leaves the state, effects, record and mirror untouched and only answers the
// ack.
void Reducer::step_and_apply(Injected injected) {
  fsm::StepResult result = fsm::step(config_, fsm_, injected.input);
  if (!result) {
    answer(injected.ack, AckGroup::Answer::rejected(result.error().text));
    return;
  }
  // The record is prepared only once the state machine accepted the open: a
  // refused open must neither close nor replace the live episode's record,
  // nor leave files behind for an episode that never existed.
  if (const auto* open = std::get_if<fsm::input::OpenEpisode>(&injected.input)) {
    prepare_episode(*open, result->fsm);
  }
  // The new state is installed before effects run, because handlers such as the SetGateMode one
  // read fsm_.claim.
  fsm_ = std::move(result->fsm);
  for (fsm::Effect& effect : result->effects) apply(effect);
  // A terminal episode's files are written before the mirror shows it
  // terminal: whoever waited for the end (Session::terminate) finds them
  // complete. It is shown closing first, so that an opener who saw the files
  // (a manifest line) waits for that rather than find the episode live.
  if (closing()) mirror_->set_closing();
  finalize_episode_if_terminal(false);
  publish_mirror();
  // The ack goes out only after the mirror shows the state the input produced.
  answer(injected.ack, AckGroup::Answer::accepted());
}

// force=true closes any record still open even when its episode is not terminal; the outcome is
// then empty.
void Reducer::prepare_episode(const fsm::input::OpenEpisode& open, const fsm::SessionFsm& next) {
  // Whatever record is still open (a TERMINAL episode's) is written first,
  // with the outcome the current state shows.
  finalize_episode_if_terminal(true);
  recorder_.open(open, next, config_);
}

void Reducer::apply(fsm::Effect& effect) {
  std::visit([this](auto& e) { on_effect(e); }, effect);
}

void Reducer::on_effect(const fsm::effect::SetGateMode& e) {
  // Without a claim the plans carry a default-constructed provenance tag.
  const types::ProvenanceTag provenance = fsm_.claim ? fsm_.claim->provenance() : types::ProvenanceTag{};
  std::shared_ptr<const gate::GatePlan> stored;
  switch (e.mode) {
    case fsm::GateMode::Passthrough: {
      // Leaving the other modes clears the intake, so queued steps do not carry into passthrough.
      stored = gate_->store_plan(e.agent_drives ? gate::GatePlan(gate::AgentEpisodePlan{provenance})
                                                : gate::GatePlan(gate::PassthroughPlan{}));
      gate_->clear_intake();
      break;
    }
    case fsm::GateMode::Intervention: {
      // The cross-fade is used only for an Immediate handoff with param of at least 1, and param
      // is passed as its length.
      const bool blend = config_.handoff.kind == fsm::HandoffKind::Immediate && config_.handoff.param >= 1;
      const gate::BlendSchedule schedule =
          blend ? gate::BlendSchedule::cross_fade(now(), config_.handoff.param, space_.interpolation)
                : gate::BlendSchedule::none();
      stored = gate_->store_plan(gate::InterventionPlan{provenance, schedule});
      break;
    }
    case fsm::GateMode::Bypass:
      stored = gate_->store_plan(gate::BypassPlan{provenance});
      break;
    case fsm::GateMode::Reset:
      stored = gate_->store_plan(gate::ResetPlan{provenance});
      break;
  }
  recorder_.plan_stored(std::move(stored));
}

void Reducer::on_effect(const fsm::effect::InvokeVerb& e) {
  verbs_->request_unit(e.verb);  // the state machine never asks for a send
}

void Reducer::on_effect(const fsm::effect::ArmTimer& e) {
  // Re-arming a kind replaces its deadline, so there is at most one entry per kind.
  std::erase_if(timers_, [&](const Timer& t) { return t.first == e.kind; });
  timers_.emplace_back(e.kind, e.deadline_ns);
}

void Reducer::on_effect(const fsm::effect::CancelTimer& e) {
  std::erase_if(timers_, [&](const Timer& t) { return t.first == e.kind; });
}

// The successor open goes back through the session's own input channel, so it is stepped on a
// later turn rather than inside this one. A remote post-reset spec also supplies its window; a
// local one only enables the post-reset phases.
void Reducer::on_effect(const fsm::effect::OpenSuccessor& e) {
  fsm::input::OpenEpisode open;
  open.t_ns = now();
  open.episode_id = e.successor;
  open.parent_episode_id = e.predecessor;
  open.born_claimed = true;
  open.optimistic_verification = e.optimistic_verification;
  if (post_reset_spec_) {
    open.post_reset_phases = true;
    if (const auto* remote = std::get_if<RemoteReset>(&*post_reset_spec_)) {
      open.post_reset_window = fsm::ResetWindowSpec{remote->prompt, remote->timeout_ns, remote->expected_actor};
    }
  }
  inputs_.send(Injected{std::move(open), nullptr});
}

// The minted token re-enters as a LeaseMinted input, so the state machine records it on a later
// turn.
void Reducer::on_effect(const fsm::effect::MintLeaseToken&) {
  inputs_.send(Injected{fsm::input::LeaseMinted{.t_ns = now(), .token = types::SharedStr(tokens_.next_hyphenated())},
                        nullptr});
}

void Reducer::on_effect(const fsm::effect::MarkResetUnverified&) { recorder_.mark_reset_unverified(); }

void Reducer::on_effect(const fsm::effect::MarkPostResetFailed&) { recorder_.mark_post_reset_failed(); }

// The event is recorded even with no client; it is moved into the message only after recording.
void Reducer::on_effect(fsm::effect::EmitEvent& e) {
  recorder_.record_event(e.event);
  if (client_) {
    v0::GateClientMessage msg;
    *msg.mutable_event() = std::move(e.event);
    client_->send(std::move(msg));
  }
}

// Inputs without an ack group answer nothing; a group yields an ack to send only when record
// returns one.
void Reducer::answer(const std::shared_ptr<AckGroup>& group, const AckGroup::Answer& answer) {
  if (!group) return;
  std::optional<v0::DirectiveAck> ack = group->record(answer);
  if (!ack || !client_) return;
  v0::GateClientMessage msg;
  *msg.mutable_ack() = std::move(*ack);
  client_->send(std::move(msg));
}

void Reducer::publish_mirror() {
  ReducerStatus s;
  std::optional<types::ClaimId> claim_id;
  if (fsm_.claim) {
    s.claim_held = true;
    s.active_provenance = fsm_.claim->provenance();
    claim_id = fsm_.claim->claim_id;
  }
  // claim_generation rises on every change of claim id, including to and from no claim: A, then
  // none, then A again gives three increments.
  if (claim_id != last_claim_id_) {
    last_claim_id_ = std::move(claim_id);
    ++claim_generation_;
  }
  s.claim_generation = claim_generation_;
  if (const auto& episode = fsm_.episode) {
    s.episode_id = episode->episode_id;
    s.phase = static_cast<std::uint8_t>(episode->phase.kind);
    s.phase_detail = episode->phase.detail();
    // terminal_outcome is filled only while the episode is TERMINAL.
    if (phase_is(*episode, fsm::PhaseKind::Terminal)) s.terminal_outcome = static_cast<std::uint8_t>(episode->phase.outcome);
    s.pinned_outcome = static_cast<std::uint8_t>(episode->pinned_outcome);
    s.post_reset_failed = episode->post_reset_failed;
    s.agent_invited = episode->agent_invited;
    s.agent_engaged = episode->agent_engaged;
    s.invite_closed = episode->invite_closed;
  }
  s.plane_connected = fsm_.plane_connected;
  s.gate_mode = static_cast<std::uint8_t>(fsm_.gate_mode);
  mirror_->update(s);
}

bool Reducer::closing() const {
  // True between an episode turning TERMINAL and its record being closed.
  return fsm_.episode && phase_is(*fsm_.episode, fsm::PhaseKind::Terminal) && recorder_.is_open();
}

// Without force only a TERMINAL episode's record is closed, with its outcome. With force any open
// record is closed, with no outcome unless the episode is TERMINAL.
void Reducer::finalize_episode_if_terminal(bool force) {
  std::optional<fsm::TerminalOutcome> outcome;
  if (fsm_.episode && phase_is(*fsm_.episode, fsm::PhaseKind::Terminal)) {
    outcome = fsm_.episode->phase.outcome;
  } else if (!force) {
    return;
  }
  if (!recorder_.is_open()) return;
  recorder_.close(outcome);
}

}  // namespace ostrel::runtime
