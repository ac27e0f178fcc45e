// Pre- and post-resets: verification (BLOCKING or OPTIMISTIC_ASYNC), leaving
// RESETTING, ending POST_RESET, and remote reset windows (open, engage,
// complete, time out, hand back, close).
#include <string_view>

#include "ctx.h"

namespace ostrel::fsm::detail {

void Ctx::open_reset_window(ResetKind kind, const ResetWindowSpec& spec) {
  ep().reset_window = ResetWindow{spec.prompt, kind, false, spec.expected_actor};
  emit(emit::reset_window(env(), v0::RESET_WINDOW_EVENT_KIND_OPENED, kind, spec.prompt, spec.expected_actor, "",
                          std::nullopt));
  arm(TimerKind::ResetWindow, spec.timeout_ns);
}

void Ctx::apply_reset_result(bool ok, Verification verification) {
  if (!ok) {
    emit(emit::fault(env(), v0::FAULT_KIND_PRECONDITION_FAIL, "reset-pipeline", "reset failed; strategies exhausted"));
    close_run(PhaseKind::Terminal, TerminalOutcome::Abort, "reset failed", /*release=*/true);
    return;
  }
  EpisodeState& e = ep();
  e.reset_result_received = true;
  if (verification != Verification::Absent) {
    const bool passed = verification == Verification::Passed;
    emit(emit::reset_verification(env(), e.optimistic_verification, passed, false));
    if (passed) e.reset_verified = true;
  }
  if (e.optimistic_verification) {
    e.awaiting_async_verification = !e.reset_verified;
    transition(Phase::of(PhaseKind::Ready), "optimistic entry", TerminalOutcome::None);
  } else if (e.reset_verified) {
    transition(Phase::of(PhaseKind::Ready), "reset verified", TerminalOutcome::None);
  }
  // BLOCKING and unverified: stays in RESETTING until a verification passes.
}

void Ctx::begin_reset_engage() {
  std::optional<types::SharedStr> from;
  if (s.lease.lease) from = s.lease.lease->id;
  record_lease_op(PendingLeaseOp{std::move(from), claim().source_name, LeaseOpKind::ResetEngage, {}});
}

void Ctx::begin_reset_handback(WindowCloseCode code) {
  const EpisodeState& e = ep();
  OSTREL_FSM_INVARIANT(e.reset_window.has_value(), "a reset window is open when it hands back");
  if (e.reset_window->engaged && s.lease.lease) {
    // The window closes when the token lands.
    record_lease_op(PendingLeaseOp{s.lease.lease->id, cfg.client_id, LeaseOpKind::ResetHandback, code});
    return;
  }
  close_reset_window(code);
}

void Ctx::close_reset_window(WindowCloseCode code) {
  if (s.gate_mode == GateMode::Reset) set_gate(GateMode::Passthrough, "reset window closed");
  release_claim("reset window closed");
  EpisodeState& e = ep();
  OSTREL_FSM_INVARIANT(e.reset_window.has_value(), "a reset window is open when it closes");
  const ResetKind kind = e.reset_window->kind;
  e.reset_window.reset();
  switch (code.kind) {
    case 0:
    case 1:
      apply_reset_result(code.kind == 1, static_cast<Verification>(code.payload));
      return;
    case 2:
      apply_post_reset_result(code.payload == 1, "remote reset window");
      return;
    default:
      if (kind == ResetKind::Post) {
        OSTREL_FSM_INVARIANT(e.pinned_outcome != TerminalOutcome::None, "POST_RESET has a pinned outcome");
        e.post_reset_failed = true;
        push(effect::MarkPostResetFailed{e.episode_id});
        emit(emit::fault(env(), v0::FAULT_KIND_PRECONDITION_FAIL, "post-reset",
                         "post-reset window timed out; pinned outcome stands"));
        close_run(PhaseKind::Terminal, e.pinned_outcome, "post-reset timeout", /*release=*/true);
      } else {
        emit(emit::fault(env(), v0::FAULT_KIND_PRECONDITION_FAIL, "reset-pipeline", "reset window timed out"));
        close_run(PhaseKind::Terminal, TerminalOutcome::Abort, "reset window timeout", /*release=*/true);
      }
      return;
  }
}

void Ctx::apply_post_reset_result(bool ok, std::string_view detail) {
  EpisodeState& e = ep();
  OSTREL_FSM_INVARIANT(e.pinned_outcome != TerminalOutcome::None, "POST_RESET has a pinned outcome");
  if (ok) {
    emit(emit::post_reset(env(), true, detail, e.pinned_outcome));
    close_run(PhaseKind::Terminal, e.pinned_outcome, "post-reset complete", /*release=*/true);
    return;
  }
  e.post_reset_failed = true;
  push(effect::MarkPostResetFailed{e.episode_id});
  emit(emit::post_reset(env(), false, detail, e.pinned_outcome));
  emit(emit::fault(env(), v0::FAULT_KIND_PRECONDITION_FAIL, "post-reset",
                   "post-reset cleanup failed; pinned outcome stands"));
  close_run(PhaseKind::Terminal, e.pinned_outcome, "post-reset failed", /*release=*/true);
}

void on_reset_window_timeout(Ctx& c) {
  // A window is only live in its reset phase. One left in a TERMINAL record
  // (the run ended some other way while it was open) must not time out into a
  // second end of the run: its timer can already be due in the same reducer
  // turn as the input that ended the run.
  const PhaseKind p = c.s.episode ? c.s.episode->phase.kind : PhaseKind::None;
  if ((p != PhaseKind::Resetting && p != PhaseKind::PostReset) || !c.s.episode->reset_window) return;
  const ResetWindow& w = *c.s.episode->reset_window;
  c.emit(emit::reset_window(c.env(), v0::RESET_WINDOW_EVENT_KIND_TIMED_OUT, w.kind, w.prompt, w.expected_actor,
                            c.s.claim ? c.s.claim->claim_id.view() : std::string_view(),
                            emit::WindowResult{false, "reset window timed out"}));
  c.begin_reset_handback(WindowCloseCode::timeout());
}

void apply(Ctx& c, const input::ResetResult& in) { c.apply_reset_result(in.ok, in.verification); }

void apply(Ctx& c, const input::ResetVerification& in) {
  EpisodeState& e = c.ep();
  if (in.verified) {
    c.emit(emit::reset_verification(c.env(), e.optimistic_verification, true, false));
    e.reset_verified = true;
    if (e.phase.kind == PhaseKind::Resetting && !e.optimistic_verification && e.reset_result_received) {
      c.transition(Phase::of(PhaseKind::Ready), "reset verified", TerminalOutcome::None);
    }
    return;
  }
  if (e.awaiting_async_verification || in.invalidated_async) {
    c.emit(emit::reset_verification(c.env(), e.optimistic_verification, false, true));
    e.reset_unverified = true;
    c.push(effect::MarkResetUnverified{});
    return;
  }
  c.emit(emit::reset_verification(c.env(), e.optimistic_verification, false, false));
}

void apply(Ctx& c, const input::PostResetResult& in) { c.apply_post_reset_result(in.ok, in.detail); }

void apply(Ctx& c, const input::ResetWindowEngage&) { c.begin_reset_engage(); }

void apply(Ctx& c, const input::ResetWindowComplete& in) {
  const ResetWindow& w = *c.ep().reset_window;
  const ResetKind kind = w.kind;
  c.emit(emit::reset_window(c.env(), v0::RESET_WINDOW_EVENT_KIND_COMPLETED, w.kind, w.prompt, w.expected_actor,
                            in.claim_id.view(), emit::WindowResult{in.ok, ""}));
  c.cancel(TimerKind::ResetWindow);
  c.begin_reset_handback(kind == ResetKind::Post ? WindowCloseCode::post(in.ok)
                                                 : WindowCloseCode::pre(in.ok, in.verification));
}

}  // namespace ostrel::fsm::detail
