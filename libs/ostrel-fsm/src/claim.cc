// Claims, the intervention lifecycle (engage, settle, release, retake), the
// handoff policies and the landing of minted lease tokens.
#include "ostrel/fsm/claim.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "ctx.h"

namespace ostrel::fsm {

types::ProvenanceTag ActiveClaim::provenance() const {
  return types::ProvenanceTag::of_claim(actor, source_name, self_initiated);
}

namespace detail {
namespace {

constexpr std::string_view kAgentOnly = "agent-invited episode admits ACTOR_KIND_AGENT only (C8)";
constexpr std::string_view kClutchDetail = "self-initiated (clutch)";

std::optional<types::SharedStr> current_lease_id(const SessionFsm& s) {
  if (!s.lease.lease) return std::nullopt;
  return s.lease.lease->id;
}

}  // namespace

void Ctx::begin_engage() {
  const types::ClaimId claim_id = claim().claim_id;
  transition(Phase::intervention(SubPhase::Engage), "engage", TerminalOutcome::None);
  emit(emit::intervention(env(), SubPhase::Engage, claim_id.view()));
  EpisodeState& e = ep();
  if (e.agent_invited && !e.agent_engaged) {
    e.agent_engaged = true;
    cancel(TimerKind::AgentInvite);
  }
  arm(TimerKind::SettleTimeout, cfg.settle_timeout_ns);
  switch (cfg.handoff.kind) {
    case HandoffKind::Immediate:
      if (!cfg.contains_delta) {
        mint_engage_handoff();
        return;
      }
      // A delta space cannot be spliced mid-motion: stop first.
      [[fallthrough]];
    case HandoffKind::HoldFirst:
      push(effect::InvokeVerb{Verb::Hold});
      s.handoff_stage = HandoffStage::AwaitingHold;
      return;
    case HandoffKind::ChunkBoundary:
      if (cfg.handoff.param > 0) arm(TimerKind::ChunkBoundaryWait, cfg.handoff.param);
      s.handoff_stage = HandoffStage::AwaitingBoundary;
      return;
  }
}

void Ctx::mint_engage_handoff() {
  record_lease_op(PendingLeaseOp{current_lease_id(s), claim().source_name, LeaseOpKind::EngageHandoff, {}});
  s.handoff_stage = HandoffStage::Minted;
}

void Ctx::begin_release() {
  OSTREL_FSM_INVARIANT(s.lease.lease.has_value(), "a lease is held when a release hands back");
  ep().phase.sub = SubPhase::Release;
  emit(emit::intervention(env(), SubPhase::Release, claim().claim_id.view()));
  push(effect::RePrime{});
  record_lease_op(PendingLeaseOp{s.lease.lease->id, cfg.client_id, LeaseOpKind::ReleaseHandback, {}});
}

void on_chunk_boundary_wait(Ctx& c) {
  if (c.s.handoff_stage == HandoffStage::AwaitingBoundary) c.mint_engage_handoff();
}

void apply(Ctx& c, const input::ClaimRequest& in) {
  c.emit(emit::claim_event(c.env(), v0::CLAIM_EVENT_KIND_REQUESTED, in.claim, ""));
}

void apply(Ctx& c, const input::ClaimGranted& in) {
  const EpisodeState& e = c.ep();
  const bool for_open_window = (e.phase.kind == PhaseKind::Resetting || e.phase.kind == PhaseKind::PostReset) &&
                               e.reset_window && !e.reset_window->engaged;
  // A claim that fits an open window (the guard rejected misfits) is the
  // window's reset claim and skips the agent-only rule.
  if (!for_open_window && e.agent_invited && in.claim.actor->kind != ActorKind::Agent) {
    c.emit(emit::claim_event(c.env(), v0::CLAIM_EVENT_KIND_DENIED, in.claim, kAgentOnly));
    return;
  }
  c.s.claim = in.claim;
  c.emit(emit::claim_event(c.env(), v0::CLAIM_EVENT_KIND_GRANTED, in.claim, ""));
}

void apply(Ctx& c, const input::ClaimRelease&) {
  // Only a retake successor runs outside INTERVENTION with the gate still
  // given to its claim. Releasing that claim hands the gate back to the
  // policy, instead of leaving it holding for nobody.
  if (c.s.gate_mode == GateMode::Intervention || c.s.gate_mode == GateMode::Bypass) {
    c.set_gate(GateMode::Passthrough, "claim released");
  }
  c.release_claim("");
}

void apply(Ctx& c, const input::Engage&) { c.begin_engage(); }

void apply(Ctx& c, const input::ChunkBoundary&) {
  if (c.s.handoff_stage != HandoffStage::AwaitingBoundary) return;
  c.cancel(TimerKind::ChunkBoundaryWait);
  c.mint_engage_handoff();
}

void apply(Ctx& c, const input::Release&) { c.begin_release(); }

void apply(Ctx& c, const input::Retake& in) {
  const types::EpisodeId predecessor = c.ep().episode_id;
  c.emit(emit::intervention(c.env(), SubPhase::Retake, in.claim_id.view()));
  // The claim (and with it the gate mode) carries over to the successor.
  c.close_run(PhaseKind::Terminal, TerminalOutcome::AbortedRetake, "retake", /*release=*/false);
  const bool human = in.actor_kind == ActorKind::Teleoperator || in.actor_kind == ActorKind::SiteOperator;
  c.push(effect::OpenSuccessor{predecessor, in.successor_episode_id, in.claim_id, human});
}

void apply(Ctx& c, const input::ClutchChanged& in) {
  if (in.engaged) {
    if (!c.phase_is(PhaseKind::Running) || c.s.claim) return;
    // The counter advances even when the claim is then refused.
    ++c.s.clutch_counter;
    auto actor = std::make_shared<const types::ActorRef>(types::ActorRef{"", "", c.cfg.clutch_actor_kind});
    ActiveClaim claim{c.cfg.clutch_source_name,
                      types::ClaimId("clutch-" + std::to_string(c.s.clutch_counter)), std::move(actor), true};
    if (c.ep().agent_invited && c.cfg.clutch_actor_kind != ActorKind::Agent) {
      c.emit(emit::claim_event(c.env(), v0::CLAIM_EVENT_KIND_DENIED, claim, kAgentOnly));
      return;
    }
    c.emit(emit::claim_event(c.env(), v0::CLAIM_EVENT_KIND_REQUESTED, claim, kClutchDetail));
    c.emit(emit::claim_event(c.env(), v0::CLAIM_EVENT_KIND_GRANTED, claim, kClutchDetail));
    c.s.claim = std::move(claim);
    c.begin_engage();
    return;
  }
  if (c.s.episode && c.s.episode->phase.in_intervention(SubPhase::Settle) && c.s.claim && c.s.claim->self_initiated) {
    c.begin_release();
  }
}

void apply(Ctx& c, const input::VerbOutcome& in) {
  if (c.s.handoff_stage == HandoffStage::AwaitingHold && in.verb == Verb::Hold) {
    if (in.ok) {
      c.mint_engage_handoff();
    } else {
      // The lease does not move and the writers stay stopped; the settle
      // timeout makes a retake legal.
      c.emit(emit::fault(c.env(), in.fault.value_or(v0::FAULT_KIND_ADAPTER_ERROR), "engage",
                         "hold failed during HOLD_FIRST engage; writers remain stopped"));
    }
    return;
  }
  if (!in.ok && in.fault == v0::FAULT_KIND_LEASE_DENIED) {
    c.emit(emit::fault(c.env(), v0::FAULT_KIND_LEASE_DENIED, "verb", "send from non-holder; pause signal"));
  }
}

void apply(Ctx& c, const input::LeaseMinted& in) {
  const PendingLeaseOp op = std::move(*c.s.pending_lease_op);
  c.s.pending_lease_op.reset();
  if (op.kind == LeaseOpKind::ResetEngage && (!c.s.episode || !c.s.claim || !c.s.episode->reset_window)) {
    c.lease_event(v0::LEASE_EVENT_KIND_DENIED, nullptr,
                  "stale reset-engage mint: the reset claim closed before the token applied");
    return;
  }
  const LeaseCmd cmd = op.from ? LeaseCmd{lease::Handoff{*op.from, op.to, in.token}}
                               : LeaseCmd{lease::Acquire{op.to, in.token}};
  const LeaseOutcome out = lease::step(c.s.lease, cmd);
  if (const auto* a = std::get_if<lease::Acquired>(&out)) {
    c.s.lease = a->next;
    c.lease_event(v0::LEASE_EVENT_KIND_ACQUIRED, &a->lease, "");
  } else if (const auto* h = std::get_if<lease::HandedOff>(&out)) {
    c.s.lease = h->next;
    c.lease_event(v0::LEASE_EVENT_KIND_HANDED_OFF, &h->lease, "from " + h->previous.str());
  } else {
    // Only Acquire and Handoff are issued here, so anything else is Denied:
    // the lifecycle does not advance.
    c.lease_event(v0::LEASE_EVENT_KIND_DENIED, nullptr, std::get<lease::Denied>(out).reason);
    return;
  }
  switch (op.kind) {
    case LeaseOpKind::InitialAcquire:
      return;
    case LeaseOpKind::EngageHandoff: {
      OSTREL_FSM_INVARIANT(c.s.episode && c.s.episode->phase.kind == PhaseKind::Intervention,
                           "an engage handoff lands in INTERVENTION");
      c.s.handoff_stage = HandoffStage::Idle;
      c.s.settle_elapsed = false;
      c.cancel(TimerKind::SettleTimeout);
      c.ep().phase.sub = SubPhase::Settle;
      c.emit(emit::intervention(c.env(), SubPhase::Settle, c.claim().claim_id.view()));
      c.set_gate(GateMode::Intervention, "engage");
      return;
    }
    case LeaseOpKind::ReleaseHandback:
      OSTREL_FSM_INVARIANT(c.s.episode && c.s.episode->phase.in_intervention(SubPhase::Release) && c.s.claim,
                           "a hand-back lands in RELEASE under the claim");
      c.set_gate(GateMode::Passthrough, "release");
      c.transition(Phase::of(PhaseKind::Running), "release", TerminalOutcome::None);
      c.release_claim("release");
      return;
    case LeaseOpKind::ResetEngage: {
      ResetWindow& w = *c.ep().reset_window;
      w.engaged = true;
      c.set_gate(GateMode::Reset, "reset window engaged");
      c.emit(emit::reset_window(c.env(), v0::RESET_WINDOW_EVENT_KIND_ENGAGED, w.kind, w.prompt, w.expected_actor,
                                c.claim().claim_id.view(), std::nullopt));
      return;
    }
    case LeaseOpKind::ResetHandback:
      c.close_reset_window(op.code);
      return;
  }
}

}  // namespace detail
}  // namespace ostrel::fsm
