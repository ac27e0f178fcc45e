// step(): the guard table, the step frame and the shared transition
// operations, plus the inputs that belong to the episode core (open, start,
// terminate, marks, estop, timers, caller stalls, dual writes, rejections,
// agent denial).
#include "ostrel/fsm/machine.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "ctx.h"

namespace ostrel::fsm {
namespace detail {

void invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "ostrel-fsm invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

namespace {

PhaseKind phase_of(const SessionFsm& s) { return s.episode ? s.episode->phase.kind : PhaseKind::None; }

bool in_reset_phase(const SessionFsm& s) {
  const PhaseKind p = phase_of(s);
  return p == PhaseKind::Resetting || p == PhaseKind::PostReset;
}

// Before TERMINAL in the lifecycle order (POST_RESET comes after it).
bool before_terminal(PhaseKind p) {
  return p == PhaseKind::Resetting || p == PhaseKind::Ready || p == PhaseKind::Running ||
         p == PhaseKind::Intervention;
}

bool holds_claim(const SessionFsm& s, const types::ClaimId& id) { return s.claim && s.claim->claim_id == id; }

// C6: an expected TELEOPERATOR admits TELEOPERATOR and SITE_OPERATOR; any
// other expected kind admits exactly itself.
bool fits_window(ActorKind expected, ActorKind actual) {
  if (expected == ActorKind::Teleoperator) {
    return actual == ActorKind::Teleoperator || actual == ActorKind::SiteOperator;
  }
  return actual == expected;
}

using Guard = std::optional<std::string_view>;
constexpr Guard kAccept = std::nullopt;

// The guard table: rows in check order; the first failing row rejects.
// Inputs without rows are always accepted.
struct GuardTable {
  const SessionFsm& s;

  Guard operator()(const input::OpenEpisode& in) const {
    if (s.has_active_episode()) return "one active episode per session (N18)";
    if (in.born_claimed && !s.claim) return "a born-claimed successor requires a held claim";
    return kAccept;
  }
  Guard operator()(const input::ResetResult&) const {
    if (phase_of(s) != PhaseKind::Resetting) return "reset_result outside RESETTING";
    if (s.episode->reset_window) return "reset_result illegal while a remote reset window is open (E19b)";
    return kAccept;
  }
  Guard operator()(const input::ResetVerification&) const {
    if (!s.episode) return "no episode";
    return kAccept;
  }
  Guard operator()(const input::Start&) const {
    if (phase_of(s) != PhaseKind::Ready) return "start outside READY";
    return kAccept;
  }
  Guard operator()(const input::ClaimRequest& in) const {
    OSTREL_FSM_INVARIANT(in.claim.actor != nullptr, "a claim names its actor");
    if (!s.has_active_episode()) return "claim_request without an active episode";
    return kAccept;
  }
  Guard operator()(const input::ClaimGranted& in) const {
    OSTREL_FSM_INVARIANT(in.claim.actor != nullptr, "a claim names its actor");
    if (!s.has_active_episode()) return "claim_granted without an active episode";
    if (s.claim) return "conflicting active claim (one claim in v0)";
    const auto& window = s.episode->reset_window;
    if (in_reset_phase(s) && window && !window->engaged && !fits_window(window->expected_actor, in.claim.actor->kind)) {
      return "reset claim actor does not match the window's expected actor (C6)";
    }
    return kAccept;
  }
  Guard operator()(const input::ClaimRelease& in) const {
    if (!s.claim) return "no active claim";
    if (s.claim->claim_id != in.claim_id) return "claim id mismatch";
    if (phase_of(s) == PhaseKind::Intervention) return "release the intervention (release/retake), not the claim";
    return kAccept;
  }
  Guard operator()(const input::Engage& in) const {
    if (phase_of(s) != PhaseKind::Running) return "engage outside RUNNING (E7)";
    if (!s.claim) return "engage without a granted claim";
    if (s.claim->claim_id != in.claim_id) return "engage for a claim that is not active";
    return kAccept;
  }
  Guard operator()(const input::Release& in) const {
    if (!s.episode || !s.episode->phase.in_intervention(SubPhase::Settle)) return "release outside SETTLE (E8)";
    if (!holds_claim(s, in.claim_id)) return "release for a claim that is not active";
    return kAccept;
  }
  Guard operator()(const input::Retake& in) const {
    const bool legal = s.episode && (s.episode->phase.in_intervention(SubPhase::Settle) ||
                                     (s.episode->phase.in_intervention(SubPhase::Engage) && s.settle_elapsed));
    if (!legal) return "retake is legal from SETTLE (or ENGAGE after the settle timeout)";
    if (!holds_claim(s, in.claim_id)) return "retake for a claim that is not active";
    return kAccept;
  }
  Guard operator()(const input::LeaseMinted&) const {
    if (!s.pending_lease_op) return "no pending lease operation";
    return kAccept;
  }
  Guard operator()(const input::Terminate& in) const {
    OSTREL_FSM_INVARIANT(in.outcome != TerminalOutcome::None, "a termination names its outcome");
    if (!s.has_active_episode()) return "terminate without an active episode (E12)";
    if (phase_of(s) == PhaseKind::PostReset) return "terminate rejected in POST_RESET (E14b)";
    return kAccept;
  }
  Guard operator()(const input::JudgmentReceived&) const {
    if (!s.episode) return "no episode";
    return kAccept;
  }
  Guard operator()(const input::Mark&) const {
    if (!s.has_active_episode()) return "mark without an active episode (E12)";
    return kAccept;
  }
  Guard operator()(const input::DualWrite&) const {
    if (!s.has_active_episode()) return "dual-write detection without an active episode";
    return kAccept;
  }
  Guard operator()(const input::InterventionRejected&) const {
    if (!s.has_active_episode()) return "intervention_rejected without an active episode";
    return kAccept;
  }
  Guard operator()(const input::PostResetResult&) const {
    if (phase_of(s) != PhaseKind::PostReset) return "post_reset_result outside POST_RESET";
    if (s.episode->reset_window) return "post_reset_result illegal while a remote reset window is open (E19b)";
    return kAccept;
  }
  Guard operator()(const input::ResetWindowEngage& in) const {
    if (!in_reset_phase(s)) return "reset_window_engage outside a reset phase";
    if (!s.episode->reset_window) return "no open reset window";
    if (s.episode->reset_window->engaged) return "reset window already engaged";
    if (!holds_claim(s, in.claim_id)) return "reset_window_engage without the granted reset claim";
    return kAccept;
  }
  Guard operator()(const input::ResetWindowComplete& in) const {
    if (!in_reset_phase(s)) return "reset_window_complete outside a reset phase";
    if (!s.episode->reset_window) return "no open reset window";
    if (!holds_claim(s, in.claim_id)) return "reset_window_complete without the active reset claim";
    if (s.pending_lease_op && s.pending_lease_op->kind == LeaseOpKind::ResetEngage) {
      return "reset window engage in flight; complete not honorable until it applies";
    }
    return kAccept;
  }
  Guard operator()(const input::AgentDenied&) const {
    if (!s.episode) return "agent_update{DENIED} without an episode";
    if (!s.episode->agent_invited) return "agent_update{DENIED} on a non-agent-invited episode";
    const PhaseKind p = phase_of(s);
    const bool open = p == PhaseKind::Resetting || p == PhaseKind::Ready || p == PhaseKind::Running;
    if (!open || s.episode->agent_engaged) return "agent task DENIED after the invite closed (E26b)";
    return kAccept;
  }
  template <typename T>
  Guard operator()(const T&) const {
    return kAccept;
  }
};

TerminalOutcome outcome_of_end_mark(MarkKind kind) {
  switch (kind) {
    case MarkKind::EndSuccess:
      return TerminalOutcome::Success;
    case MarkKind::EndFailure:
      return TerminalOutcome::Failure;
    case MarkKind::EndAbort:
      return TerminalOutcome::Abort;
    default:
      return TerminalOutcome::None;
  }
}

std::string rejection_detail(const input::RejectionCause& cause) {
  struct Detail {
    std::string operator()(const input::DimensionMismatch& d) const {
      return "action carried " + std::to_string(d.carried) + " dims; declared action space wants " +
             std::to_string(d.declared);
    }
    std::string operator()(const input::ChunkRefused& r) const { return "chunk refused: " + r.text; }
    std::string operator()(const input::SkippedNoops& n) const {
      return "skipped " + std::to_string(n.skipped) + " of " + std::to_string(n.total) +
             " steps carrying nothing to dispatch (NOOP marker with no gripper command); the rest executed";
    }
  };
  return std::visit(Detail{}, cause);
}

}  // namespace

bool agent_noop(const SessionFsm& s) {
  return s.gate_mode == GateMode::Passthrough && s.episode && s.episode->agent_invited &&
         before_terminal(s.episode->phase.kind);
}

// --- shared operations ---

void Ctx::emit(v0::EpisodeEvent ev) {
  if (!s.plane_connected && s.events_while_disconnected < std::numeric_limits<std::uint32_t>::max()) {
    ++s.events_while_disconnected;
  }
  push(effect::EmitEvent{std::move(ev)});
}

void Ctx::transition(Phase to, std::string_view reason, TerminalOutcome outcome) {
  EpisodeState& e = ep();
  const PhaseKind from = e.phase.kind;
  e.phase = to;
  emit(emit::state_transition(env(), from, to.kind, reason, outcome));
}

void Ctx::set_gate(GateMode mode, std::string_view reason) {
  if (s.gate_mode == mode) return;
  const GateMode from = s.gate_mode;
  s.gate_mode = mode;
  emit(emit::gate_mode_change(env(), from, mode, reason));
  push(effect::SetGateMode{mode});
}

void Ctx::release_claim(std::string_view detail) {
  if (!s.claim) return;
  ActiveClaim taken = std::move(*s.claim);
  s.claim.reset();
  emit(emit::claim_event(env(), v0::CLAIM_EVENT_KIND_RELEASED, taken, detail));
}

void Ctx::record_lease_op(PendingLeaseOp op) {
  s.pending_lease_op = op;
  push(effect::MintLeaseToken{std::move(op)});
}

void Ctx::close_run(PhaseKind to, TerminalOutcome outcome, std::string_view reason, bool release) {
  OSTREL_FSM_INVARIANT(to == PhaseKind::Terminal || to == PhaseKind::PostReset, "a run ends in TERMINAL or POST_RESET");
  OSTREL_FSM_INVARIANT(outcome != TerminalOutcome::None, "a run ends with an outcome");
  const Phase next = to == PhaseKind::Terminal ? Phase::terminal(outcome) : Phase::of(to);
  if (release) {
    if (s.gate_mode != GateMode::Passthrough) set_gate(GateMode::Passthrough, reason);
    transition(next, reason, outcome);
    release_claim(reason);
  } else {
    transition(next, reason, outcome);
  }
  cancel(TimerKind::SettleTimeout);
  cancel(TimerKind::ChunkBoundaryWait);
  cancel(TimerKind::ResetWindow);
  cancel(TimerKind::AgentInvite);
  s.handoff_stage = HandoffStage::Idle;
  s.settle_elapsed = false;
  s.pending_lease_op.reset();
  apply_pending_demotions();
}

void Ctx::request_terminal(TerminalOutcome outcome, std::string_view reason) {
  EpisodeState& e = ep();
  const PhaseKind p = e.phase.kind;
  if (e.post_reset_phases && (p == PhaseKind::Running || p == PhaseKind::Intervention)) {
    e.pinned_outcome = outcome;
    close_run(PhaseKind::PostReset, outcome, reason, /*release=*/true);
    if (!e.post_reset_window) {
      push(effect::BeginPostReset{e.episode_id});
    } else {
      const ResetWindowSpec spec = *e.post_reset_window;
      open_reset_window(ResetKind::Post, spec);
    }
    return;
  }
  close_run(PhaseKind::Terminal, outcome, reason, /*release=*/true);
}

void Ctx::finish() {
  // Every SetGateMode of the step describes the state the step ends in.
  const bool agent_drives = agent_noop(s);
  for (Effect& e : fx) {
    if (auto* g = std::get_if<effect::SetGateMode>(&e)) g->agent_drives = agent_drives;
  }
  if (s.gate_mode == gate_at_start && agent_drives == agent_noop_at_start) return;
  for (auto it = fx.rbegin(); it != fx.rend(); ++it) {
    if (const auto* g = std::get_if<effect::SetGateMode>(&*it)) {
      if (g->mode == s.gate_mode) return;
      break;
    }
  }
  push(effect::SetGateMode{s.gate_mode, agent_drives});
}

// --- episode core inputs ---

void apply(Ctx& c, const input::OpenEpisode& in) {
  EpisodeState e;
  e.episode_id = in.episode_id;
  e.parent_episode_id = in.parent_episode_id;
  e.born_claimed = in.born_claimed;
  e.optimistic_verification = in.optimistic_verification;
  e.post_reset_window = in.post_reset_window;
  e.post_reset_phases = in.post_reset_window.has_value() || in.post_reset_phases;
  e.agent_invited = in.agent_invite.has_value();
  // Phase None until the opening transition, which reports it as UNSPECIFIED.
  c.s.episode = std::move(e);
  c.transition(Phase::of(PhaseKind::Resetting), "open", TerminalOutcome::None);
  if (in.agent_invite) {
    c.emit(emit::agent_invite(c.env(), in.agent_invite->prompt, in.agent_invite->timeout_ns));
    c.arm(TimerKind::AgentInvite, in.agent_invite->timeout_ns);
  }
  // A born-claimed successor holds its claim already and opens no window.
  if (in.pre_reset_window && !c.s.claim) c.open_reset_window(ResetKind::Pre, *in.pre_reset_window);
  if (!c.s.lease.lease && !c.s.pending_lease_op) {
    c.record_lease_op(PendingLeaseOp{std::nullopt, c.cfg.client_id, LeaseOpKind::InitialAcquire, {}});
  }
}

void apply(Ctx& c, const input::Start&) {
  c.transition(Phase::of(PhaseKind::Running), "start", TerminalOutcome::None);
}

void apply(Ctx& c, const input::FirstGatedAction&) {
  if (c.phase_is(PhaseKind::Ready)) c.transition(Phase::of(PhaseKind::Running), "first gated action", TerminalOutcome::None);
}

void apply(Ctx& c, const input::Estop&) {
  const LeaseOutcome out = lease::step(c.s.lease, LeaseCmd{lease::RevokeAll{}});
  const auto& revoked = std::get<lease::RevokedAll>(out);
  c.s.lease = revoked.next;
  c.lease_event(v0::LEASE_EVENT_KIND_REVOKED_ALL, nullptr,
                revoked.previous ? "revoked " + revoked.previous->str() : std::string());
  c.emit(emit::fault(c.env(), v0::FAULT_KIND_ESTOP, "estop", "emergency stop"));
  c.push(effect::InvokeVerb{Verb::Estop});
  c.s.pending_lease_op.reset();
  if (c.phase_is(PhaseKind::PostReset)) {
    EpisodeState& e = c.ep();
    OSTREL_FSM_INVARIANT(e.pinned_outcome != TerminalOutcome::None, "POST_RESET has a pinned outcome");
    e.post_reset_failed = true;
    c.push(effect::MarkPostResetFailed{e.episode_id});
    if (e.reset_window) {
      const ResetWindow& w = *e.reset_window;
      c.emit(emit::reset_window(c.env(), v0::RESET_WINDOW_EVENT_KIND_CANCELLED, w.kind, w.prompt, w.expected_actor,
                                c.s.claim ? c.s.claim->claim_id.view() : std::string_view(), std::nullopt));
      e.reset_window.reset();
    }
    c.close_run(PhaseKind::Terminal, e.pinned_outcome, "estop", /*release=*/true);
  } else if (c.s.has_active_episode()) {
    c.close_run(PhaseKind::Terminal, TerminalOutcome::Abort, "estop", /*release=*/true);
  }
}

void apply(Ctx& c, const input::Terminate& in) { c.request_terminal(in.outcome, in.reason); }

void apply(Ctx& c, const input::JudgmentReceived& in) { c.emit(emit::judgment(c.env(), in.judge_id, in.passed)); }

void apply(Ctx& c, const input::Mark& in) {
  c.emit(emit::mark(c.env(), in.kind));
  if (c.phase_is(PhaseKind::PostReset)) return;
  const TerminalOutcome outcome = outcome_of_end_mark(in.kind);
  if (outcome != TerminalOutcome::None) c.request_terminal(outcome, "mark");
}

void apply(Ctx& c, const input::TimerFired& in) {
  switch (in.kind) {
    case TimerKind::SettleTimeout:
      if (c.s.episode && c.s.episode->phase.in_intervention(SubPhase::Engage)) c.s.settle_elapsed = true;
      return;
    case TimerKind::ChunkBoundaryWait:
      on_chunk_boundary_wait(c);
      return;
    case TimerKind::HeartbeatStale:
      on_heartbeat_stale(c);
      return;
    case TimerKind::ResetWindow:
      on_reset_window_timeout(c);
      return;
    case TimerKind::AgentInvite: {
      if (!c.s.episode) return;
      EpisodeState& e = *c.s.episode;
      const PhaseKind p = e.phase.kind;
      const bool open = p == PhaseKind::Resetting || p == PhaseKind::Ready || p == PhaseKind::Running;
      if (!e.agent_invited || e.agent_engaged || !open) return;
      e.invite_closed = true;
      c.request_terminal(TerminalOutcome::Abort, "no agent engaged");
      return;
    }
  }
}

void apply(Ctx& c, const input::CallerStalled&) {
  if (c.phase_is(PhaseKind::Intervention) && c.s.claim && c.s.gate_mode == GateMode::Intervention) {
    c.set_gate(GateMode::Bypass, "caller loop stalled while claimed");
  }
}

void apply(Ctx& c, const input::CallerResumed&) {
  if (c.s.gate_mode == GateMode::Bypass) c.set_gate(GateMode::Intervention, "caller ticks resumed");
}

void apply(Ctx& c, const input::DualWrite& in) {
  c.emit(emit::dual_write(c.env(), in.divergence_metric, in.window_ns, in.trace_ref, Verb::Hold));
  c.push(effect::InvokeVerb{Verb::Hold});
}

void apply(Ctx& c, const input::InterventionRejected& in) {
  c.emit(emit::fault(c.env(), v0::FAULT_KIND_VALIDATION_ERROR, in.source, rejection_detail(in.cause)));
}

void apply(Ctx& c, const input::AgentDenied& in) {
  c.ep().invite_closed = true;
  c.request_terminal(TerminalOutcome::Abort, in.detail.empty() ? std::string_view("agent task denied") : in.detail);
}

}  // namespace detail

SessionFsm::SessionFsm(const SessionConfig& config) {
  grant_health.reserve(config.grants.size());
  for (const types::Grant& g : config.grants) {
    GrantHealthEntry entry;
    entry.declared_bound_ns = g.declared_latency_bound_ns;
    entry.verb = g.verb;
    grant_health.push_back(std::move(entry));
  }
}

bool SessionFsm::has_active_episode() const { return episode && episode->phase.kind != PhaseKind::Terminal; }

std::int64_t t_ns_of(const SessionInput& in) {
  return std::visit([](const auto& i) { return i.t_ns; }, in);
}

Rejection rejected(std::string_view text) { return Rejection{text}; }

StepResult step(const SessionConfig& config, const SessionFsm& fsm, const SessionInput& input) {
  // Guards read the caller's state; nothing is copied for a rejection.
  if (const detail::Guard refusal = std::visit(detail::GuardTable{fsm}, input)) {
    return std::unexpected(rejected(*refusal));
  }
  detail::Ctx c(config, fsm, t_ns_of(input));
  std::visit([&c](const auto& in) { detail::apply(c, in); }, input);
  c.finish();
  return Accepted{std::move(c.s), std::move(c.fx)};
}

}  // namespace ostrel::fsm
