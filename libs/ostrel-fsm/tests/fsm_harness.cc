/*
 * Renders state-machine effects as one-line text and drives a single SessionFsm through inputs for
 * scenario tests. describe() dispatches on the Effect variant with a compile-time chain, and every
 * alternative not matched there is formatted by describe_event as an emitted event, switching on
 * the event's oneof case. Harness keeps its config and current state and replaces the state only
 * when step() accepts an input. The prologues open, run, grant and settle chain ok() calls at the
 * harness time t, and mint() draws token names from the tokens counter. Bad steps are recorded
 * with ADD_FAILURE rather than aborting, so a scenario keeps running after one.
 */
#include "fsm_harness.h"

#include <sstream>
#include <type_traits>
#include <utility>

namespace ostrel::fsm::testing {
namespace {

// Protocol enum names without their prefix: EPISODE_STATE_RUNNING -> RUNNING.
std::string strip(const std::string& full, std::string_view prefix) {
  // rfind with position 0 can only match at the start, so this is a starts-with test; a name
  // without the prefix comes back whole, e.g. strip("EPISODE_STATE_RUNNING", "EPISODE_STATE_")
  // gives "RUNNING".
  return full.rfind(prefix, 0) == 0 ? full.substr(prefix.size()) : full;
}

// Quoting keeps an empty reason or detail visible as "" so every line of one kind has the same
// number of fields.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// Before/after pairs are joined with ">", e.g. a state event from RUNNING to INTERVENTION with
// reason "engage" gives `state RUNNING>INTERVENTION "engage"`.
std::string describe_event(const v0::EpisodeEvent& ev) {
  std::ostringstream o;
  switch (ev.event_case()) {
    case v0::EpisodeEvent::kState: {
      const auto& s = ev.state();
      o << "state " << strip(v0::EpisodeState_Name(s.from()), "EPISODE_STATE_") << ">"
        << strip(v0::EpisodeState_Name(s.to()), "EPISODE_STATE_") << " " << q(s.reason());
      // The outcome appears only when set, so transitions that do not end a run keep the short
      // form.
      if (s.outcome() != v0::TERMINAL_OUTCOME_UNSPECIFIED) {
        o << " " << strip(v0::TerminalOutcome_Name(s.outcome()), "TERMINAL_OUTCOME_");
      }
      break;
    }
    case v0::EpisodeEvent::kClaim:
      o << "claim " << strip(v0::ClaimEventKind_Name(ev.claim().kind()), "CLAIM_EVENT_KIND_") << " "
        << ev.claim().claim().claim_id() << " " << q(ev.claim().detail());
      break;
    case v0::EpisodeEvent::kLease: {
      const auto& l = ev.lease();
      o << "lease " << strip(v0::LeaseEventKind_Name(l.kind()), "LEASE_EVENT_KIND_");
      // A denied lease event carries no lease, so the id@holder part appears only when the
      // submessage is present.
      if (l.has_lease()) o << " " << l.lease().lease_id() << "@" << l.lease().holder_client_id();
      o << " " << q(l.detail());
      break;
    }
    case v0::EpisodeEvent::kIntervention:
      o << "intervention " << strip(v0::InterventionPhase_Name(ev.intervention().phase()), "INTERVENTION_PHASE_")
        << " " << ev.intervention().claim_id();
      break;
    case v0::EpisodeEvent::kGate:
      o << "gate " << strip(v0::GateMode_Name(ev.gate().from()), "GATE_MODE_") << ">"
        << strip(v0::GateMode_Name(ev.gate().to()), "GATE_MODE_") << " " << q(ev.gate().reason());
      break;
    case v0::EpisodeEvent::kFault:
      o << "fault " << strip(v0::FaultKind_Name(ev.fault().kind()), "FAULT_KIND_") << " " << ev.fault().source()
        << " " << q(ev.fault().detail());
      break;
    case v0::EpisodeEvent::kTripwire:
      o << "tripwire " << ev.tripwire().name() << " " << strip(v0::Verb_Name(ev.tripwire().requested_verb()), "VERB_");
      break;
    case v0::EpisodeEvent::kDualWrite:
      o << "dual_write " << strip(v0::Verb_Name(ev.dual_write().action_taken()), "VERB_");
      break;
    case v0::EpisodeEvent::kGrant:
      o << "grant " << strip(v0::Verb_Name(ev.grant().verb()), "VERB_") << " "
        << strip(v0::GrantStatus_Name(ev.grant().from()), "GRANT_STATUS_") << ">"
        << strip(v0::GrantStatus_Name(ev.grant().to()), "GRANT_STATUS_") << " " << q(ev.grant().reason());
      break;
    case v0::EpisodeEvent::kResetVerification: {
      const auto& r = ev.reset_verification();
      o << "verification " << strip(v0::ResetVerificationMode_Name(r.mode()), "RESET_VERIFICATION_MODE_")
        << " verified=" << r.verified() << " invalidated=" << r.invalidated_async();
      break;
    }
    case v0::EpisodeEvent::kJudgment: {
      const auto& j = ev.judgment().judgment();
      // has_passed separates a score-only judgment, printed as "-", from a verdict, printed as 0
      // or 1 by to_string.
      o << "judgment " << j.judge_id() << " passed=" << (j.has_passed() ? std::to_string(j.passed()) : "-");
      break;
    }
    case v0::EpisodeEvent::kMark:
      o << "mark " << strip(v0::MarkKind_Name(ev.mark().kind()), "MARK_KIND_");
      break;
    case v0::EpisodeEvent::kPostReset:
      o << "post_reset ok=" << ev.post_reset().result().ok() << " " << q(ev.post_reset().result().detail())
        << " pinned=" << strip(v0::TerminalOutcome_Name(ev.post_reset().pinned_outcome()), "TERMINAL_OUTCOME_");
      break;
    case v0::EpisodeEvent::kResetWindow: {
      const auto& w = ev.reset_window();
      o << "window " << strip(v0::ResetWindowEventKind_Name(w.kind()), "RESET_WINDOW_EVENT_KIND_") << " "
        << strip(v0::ResetKind_Name(w.reset()), "RESET_KIND_") << " claim=" << w.claim_id();
      // The result is optional on window events; without it the line ends at the claim id.
      if (w.has_result()) o << " result=" << w.result().ok() << " " << q(w.result().detail());
      break;
    }
    case v0::EpisodeEvent::kAgentInvite:
      o << "agent_invite " << q(ev.agent_invite().prompt()) << " " << ev.agent_invite().timeout_ns();
      break;
    // Any event case not listed above, including an unset oneof, renders as "event ?" instead of
    // failing.
    default:
      o << "event ?";
  }
  return o.str();
}

}  // namespace

// The last else branch takes every alternative not matched before it and reads its `event` member,
// so it compiles only while each such alternative has one.
std::string describe(const Effect& effect) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, effect::SetGateMode>) {
          // The " agent" suffix appears only when agent_drives is set, e.g.
          // "SetGateMode(Passthrough agent)".
          return std::string("SetGateMode(") + name(e.mode) + (e.agent_drives ? " agent" : "") + ")";
        } else if constexpr (std::is_same_v<E, effect::InvokeVerb>) {
          return "InvokeVerb(" + strip(v0::Verb_Name(types::to_pb(e.verb)), "VERB_") + ")";
        } else if constexpr (std::is_same_v<E, effect::ArmTimer>) {
          return std::string("ArmTimer(") + name(e.kind) + "@" + std::to_string(e.deadline_ns) + ")";
        } else if constexpr (std::is_same_v<E, effect::CancelTimer>) {
          return std::string("CancelTimer(") + name(e.kind) + ")";
        } else if constexpr (std::is_same_v<E, effect::OpenSuccessor>) {
          // E.g. predecessor ep-1, successor ep-2, claim c1, non-optimistic gives
          // "OpenSuccessor(ep-1>ep-2 c1 blocking)".
          return "OpenSuccessor(" + e.predecessor.str() + ">" + e.successor.str() + " " + e.claim_id.str() +
                 (e.optimistic_verification ? " optimistic" : " blocking") + ")";
        } else if constexpr (std::is_same_v<E, effect::MintLeaseToken>) {
          // An empty op.from prints as "-", so a lease operation with no previous holder still
          // shows both sides of ">".
          return std::string("MintLeaseToken(") + name(e.op.kind) + " " + (e.op.from ? e.op.from->str() : "-") +
                 ">" + e.op.to.str() + ")";
        } else if constexpr (std::is_same_v<E, effect::RePrime>) {
          return "RePrime";
        } else if constexpr (std::is_same_v<E, effect::MarkResetUnverified>) {
          return "MarkResetUnverified";
        } else if constexpr (std::is_same_v<E, effect::MarkPostResetFailed>) {
          return "MarkPostResetFailed(" + e.episode_id.str() + ")";
        } else if constexpr (std::is_same_v<E, effect::BeginPostReset>) {
          return "BeginPostReset(" + e.episode_id.str() + ")";
        } else {
          return describe_event(e.event);
        }
      },
      effect);
}

// One line per effect, kept in effect order so expected tables can be compared element by element.
Lines describe(const std::vector<Effect>& effects) {
  Lines out;
  for (const Effect& e : effects) out.push_back(describe(e));
  return out;
}

// Keeps only EmitEvent effects, in order, dropping the command effects.
Lines events_of(const std::vector<Effect>& effects) {
  Lines out;
  for (const Effect& e : effects) {
    if (std::holds_alternative<effect::EmitEvent>(e)) out.push_back(describe(e));
  }
  return out;
}

// The actor gets an empty display name; only id and kind matter to the tests that use it.
types::SharedActor actor(ActorKind kind, std::string id) {
  return std::make_shared<const types::ActorRef>(types::ActorRef{std::move(id), "", kind});
}

// Wraps source and id into their typed forms; the actor id is left empty.
ActiveClaim claim(std::string_view id, std::string_view source, ActorKind kind, bool self_initiated) {
  return ActiveClaim{types::SharedStr(source), types::ClaimId(id), actor(kind), self_initiated};
}

// Handoff parameter 0 and ENFORCED lease enforcement.
SessionConfig hold_first_config() {
  return SessionConfig::minimal("customer-loop", HandoffKind::HoldFirst, 0, v0::LEASE_ENFORCEMENT_ENFORCED);
}

// step() takes the config and the current state and never changes them itself; only on acceptance
// is fsm replaced by the returned state. On rejection the failure is logged, fsm stays as it was,
// and an empty effect list is returned.
std::vector<Effect> Harness::ok_raw(const SessionInput& in) {
  StepResult r = step(cfg, fsm, in);
  if (!r) {
    ADD_FAILURE() << "rejected: " << r.error().text;
    return {};
  }
  fsm = std::move(r->fsm);
  return std::move(r->effects);
}

Lines Harness::ok(const SessionInput& in) { return describe(ok_raw(in)); }

// fsm is never advanced here, even when step() unexpectedly accepts; that case logs the effects
// and returns an empty string.
std::string Harness::rejects(const SessionInput& in) {
  StepResult r = step(cfg, fsm, in);
  if (r) {
    ADD_FAILURE() << "accepted with " << ::testing::PrintToString(describe(r->effects));
    return "";
  }
  return r.error().message();
}

// Post-increment numbers tokens from zero: the first call mints "L0", the next "L1".
Lines Harness::mint() { return ok(input::LeaseMinted{t, "L" + std::to_string(tokens++)}); }

// Only the fields set below differ from OpenEpisode's defaults.
void Harness::open(std::string_view episode_id, bool optimistic, bool post_reset_phases) {
  input::OpenEpisode in;
  in.t_ns = t;
  in.episode_id = types::EpisodeId(episode_id);
  in.optimistic_verification = optimistic;
  in.post_reset_phases = post_reset_phases;
  ok(in);
  // If opening left a lease operation pending, the first token is supplied at once so later inputs
  // start with none pending.
  if (fsm.pending_lease_op) mint();
}

void Harness::run(std::string_view episode_id) {
  open(episode_id);
  // A passing reset result followed by Start takes the new episode from resetting into its run.
  ok(input::ResetResult{t, true, Verification::Passed});
  ok(input::Start{t});
}

void Harness::grant(std::string_view claim_id, ActorKind kind) {
  // The claim always comes from source "teleop"; only its id and actor kind vary.
  ok(input::ClaimGranted{t, claim(claim_id, "teleop", kind)});
}

// The stage is read again after each step, so the boundary check sees what the hold outcome left;
// a policy that needs neither step skips both. The closing mint supplies the token the handoff's
// lease operation waits for.
void Harness::settle(std::string_view claim_id, ActorKind kind) {
  grant(claim_id, kind);
  ok(input::Engage{t, types::ClaimId(claim_id)});
  if (fsm.handoff_stage == HandoffStage::AwaitingHold) ok(input::VerbOutcome{t, true, Verb::Hold, std::nullopt});
  if (fsm.handoff_stage == HandoffStage::AwaitingBoundary) ok(input::ChunkBoundary{t});
  mint();
}

}  // namespace ostrel::fsm::testing
