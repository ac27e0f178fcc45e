#include "emit.h"

#include <string>

namespace ostrel::fsm::emit {
namespace {

v0::EpisodeEvent envelope(const Envelope& env) {
  v0::EpisodeEvent ev;
  ev.set_t_ns(env.t_ns);
  ev.set_episode_id(std::string(env.episode_id));
  return ev;
}

}  // namespace

v0::EpisodeEvent state_transition(const Envelope& env, PhaseKind from, PhaseKind to, std::string_view reason,
                                  TerminalOutcome outcome) {
  v0::EpisodeEvent ev = envelope(env);
  v0::StateTransition* st = ev.mutable_state();
  st->set_from(to_pb(from));
  st->set_to(to_pb(to));
  st->set_reason(std::string(reason));
  st->set_outcome(to_pb(outcome));
  return ev;
}

v0::EpisodeEvent claim_event(const Envelope& env, v0::ClaimEventKind kind, const ActiveClaim& claim,
                             std::string_view detail) {
  v0::EpisodeEvent ev = envelope(env);
  v0::ClaimEvent* ce = ev.mutable_claim();
  ce->set_kind(kind);
  v0::Claim* c = ce->mutable_claim();
  c->set_claim_id(claim.claim_id.str());
  c->set_episode_id(std::string(env.episode_id));
  if (claim.actor) *c->mutable_actor() = claim.actor->to_pb();
  c->set_source_name(claim.source_name.str());
  c->set_self_initiated(claim.self_initiated);
  ce->set_detail(std::string(detail));
  return ev;
}

v0::EpisodeEvent lease_event(const Envelope& env, v0::LeaseEventKind kind, const Lease* lease,
                             v0::LeaseEnforcement enforcement, std::string_view detail) {
  v0::EpisodeEvent ev = envelope(env);
  v0::LeaseEvent* le = ev.mutable_lease();
  le->set_kind(kind);
  if (lease != nullptr) {
    v0::Lease* l = le->mutable_lease();
    l->set_lease_id(lease->id.str());
    l->set_holder_client_id(lease->holder.str());
    l->set_enforcement(enforcement);
    l->set_t_acquired_ns(env.t_ns);
  }
  le->set_detail(std::string(detail));
  return ev;
}

v0::EpisodeEvent intervention(const Envelope& env, SubPhase phase, std::string_view claim_id) {
  v0::EpisodeEvent ev = envelope(env);
  v0::InterventionEvent* ie = ev.mutable_intervention();
  ie->set_phase(to_pb(phase));
  ie->set_claim_id(std::string(claim_id));
  return ev;
}

v0::EpisodeEvent gate_mode_change(const Envelope& env, GateMode from, GateMode to, std::string_view reason) {
  v0::EpisodeEvent ev = envelope(env);
  v0::GateModeChange* g = ev.mutable_gate();
  g->set_from(to_pb(from));
  g->set_to(to_pb(to));
  g->set_reason(std::string(reason));
  return ev;
}

v0::EpisodeEvent fault(const Envelope& env, v0::FaultKind kind, std::string_view source, std::string_view detail) {
  v0::EpisodeEvent ev = envelope(env);
  v0::Fault* f = ev.mutable_fault();
  f->set_kind(kind);
  f->set_source(std::string(source));
  f->set_detail(std::string(detail));
  f->set_t_ns(env.t_ns);
  return ev;
}

v0::EpisodeEvent tripwire(const Envelope& env, std::string_view name, std::string_view detail, Verb requested) {
  v0::EpisodeEvent ev = envelope(env);
  v0::TripwireEvent* tw = ev.mutable_tripwire();
  tw->set_name(std::string(name));
  tw->set_detail(std::string(detail));
  tw->set_requested_verb(types::to_pb(requested));
  return ev;
}

v0::EpisodeEvent dual_write(const Envelope& env, double divergence_metric, std::int64_t window_ns,
                            std::string_view trace_ref, Verb action_taken) {
  v0::EpisodeEvent ev = envelope(env);
  v0::DualWriteDetected* dw = ev.mutable_dual_write();
  dw->set_detail("commanded-vs-proprioception divergence during advisory-lease bypass");
  dw->set_divergence_metric(divergence_metric);
  dw->set_window_ns(window_ns);
  dw->set_trace_ref(std::string(trace_ref));
  dw->set_action_taken(types::to_pb(action_taken));
  return ev;
}

v0::EpisodeEvent grant_change(const Envelope& env, Verb verb, GrantStatus from, GrantStatus to,
                              std::string_view reason) {
  v0::EpisodeEvent ev = envelope(env);
  v0::GrantStatusChange* g = ev.mutable_grant();
  g->set_verb(types::to_pb(verb));
  g->set_send_interface(v0::SPACE_KIND_UNSPECIFIED);
  g->set_from(to_pb(from));
  g->set_to(to_pb(to));
  g->set_reason(std::string(reason));
  g->set_effective_t_ns(env.t_ns);
  return ev;
}

v0::EpisodeEvent reset_verification(const Envelope& env, bool optimistic, bool verified, bool invalidated_async) {
  v0::EpisodeEvent ev = envelope(env);
  v0::ResetVerification* rv = ev.mutable_reset_verification();
  rv->set_mode(optimistic ? v0::RESET_VERIFICATION_MODE_OPTIMISTIC_ASYNC : v0::RESET_VERIFICATION_MODE_BLOCKING);
  rv->set_verified(verified);
  rv->set_invalidated_async(invalidated_async);
  rv->set_t_ns(env.t_ns);
  return ev;
}

v0::EpisodeEvent judgment(const Envelope& env, std::string_view judge_id, std::optional<bool> passed) {
  v0::EpisodeEvent ev = envelope(env);
  v0::Judgment* j = ev.mutable_judgment()->mutable_judgment();
  j->set_judge_id(std::string(judge_id));
  if (passed) j->set_passed(*passed);
  j->set_t_ns(env.t_ns);
  return ev;
}

v0::EpisodeEvent mark(const Envelope& env, MarkKind kind) {
  v0::EpisodeEvent ev = envelope(env);
  ev.mutable_mark()->set_kind(to_pb(kind));
  return ev;
}

v0::EpisodeEvent post_reset(const Envelope& env, bool ok, std::string_view detail, TerminalOutcome pinned) {
  v0::EpisodeEvent ev = envelope(env);
  v0::PostResetResult* pr = ev.mutable_post_reset();
  pr->mutable_result()->set_ok(ok);
  pr->mutable_result()->set_detail(std::string(detail));
  pr->set_pinned_outcome(to_pb(pinned));
  return ev;
}

v0::EpisodeEvent reset_window(const Envelope& env, v0::ResetWindowEventKind kind, ResetKind reset,
                              std::string_view prompt, ActorKind expected_actor, std::string_view claim_id,
                              std::optional<WindowResult> result) {
  v0::EpisodeEvent ev = envelope(env);
  v0::ResetWindowEvent* rw = ev.mutable_reset_window();
  rw->set_kind(kind);
  rw->set_reset(to_pb(reset));
  rw->set_prompt(std::string(prompt));
  rw->set_expected_actor(types::to_pb(expected_actor));
  rw->set_claim_id(std::string(claim_id));
  if (result) {
    rw->mutable_result()->set_ok(result->ok);
    rw->mutable_result()->set_detail(std::string(result->detail));
  }
  return ev;
}

v0::EpisodeEvent agent_invite(const Envelope& env, std::string_view prompt, std::int64_t timeout_ns) {
  v0::EpisodeEvent ev = envelope(env);
  v0::AgentInviteEvent* ai = ev.mutable_agent_invite();
  ai->set_prompt(std::string(prompt));
  ai->set_timeout_ns(timeout_ns);
  return ev;
}

}  // namespace ostrel::fsm::emit
