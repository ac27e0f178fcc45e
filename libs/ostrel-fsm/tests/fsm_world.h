// Random input sequences for the state machine, checked against its
// invariants after every accepted step. The runtime's feedback loops are
// simulated (minted tokens, successors, timers, hold outcomes), so sequences
// reach deep states.
//
// World is generic over its source of choices: a seeded std::mt19937_64 in
// the test suite, the fuzzer's bytes in the fuzz target. Single-threaded;
// the World owns its state machine.
#ifndef OSTREL_FSM_TESTS_FSM_WORLD_H_
#define OSTREL_FSM_TESTS_FSM_WORLD_H_

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "fsm_harness.h"
#include "ostrel/fsm/machine.h"

namespace ostrel::fsm::testing {

using types::ClaimId;
using types::EpisodeId;

// Sizes both the coverage counters and the weight table; a weight table with fewer entries is
// zero-filled and the missing kinds are then never chosen.
constexpr int kInputKinds = std::variant_size_v<SessionInput>;

// What the sequences exercised: accepted inputs by kind, and the states
// reached (phase, reset window and gate mode).
struct Coverage {
  // Indexed by SessionInput::index() of each accepted input.
  std::array<int, kInputKinds> accepted{};
  // Strings built by state_name(), one per distinct combination seen.
  std::set<std::string> reached;
};

// Urbg is any uniform random bit generator accepted by the standard distributions used below.
template <typename Urbg>
class World {
 public:
  // `on_failure` receives one line per broken invariant.
  World(Urbg rng, SessionConfig cfg, std::function<void(const std::string&)> on_failure)
      : rng_(std::move(rng)), cfg_(std::move(cfg)), fsm_(cfg_), on_failure_(std::move(on_failure)) {}

  // One input, stepped and checked; the runtime's reaction to its effects is
  // queued for later inputs. Records coverage into `coverage`.
  void advance(Coverage& coverage) {
    const SessionInput in = next_input();
    StepResult r = step(cfg_, fsm_, in);
    // Every 97th call (steps 0, 97, 194, ...) re-steps the same input before the rejection return,
    // so rejected inputs get purity checks too.
    if (steps_++ % 97 == 0) check_pure(in, r);
    if (!r) return;
    ++coverage.accepted[in.index()];
    // check() runs while fsm_ still holds the state before the step; fsm_ is replaced only
    // afterwards.
    check(in, *r);
    fsm_ = std::move(r->fsm);
    // learn() runs after the new state is stored, queueing the runtime's reactions for later
    // calls.
    learn(r->effects);
    coverage.reached.insert(state_name());
  }

  int failures() const { return failures_; }
  const Urbg& rng() const { return rng_; }

 private:
  // True for `percent` of the 100 values 0..99: chance(0) never holds and chance(100) always does.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // Uniform over 0..n-1, so n must be at least 1; pick(3) yields 0, 1 or 2.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <typename E>
  E pick_enum(int n) {
    // Assumes enumerators 0..n-1 are all valid; each caller passes the enumerator count itself.
    return static_cast<E>(pick(n));
  }

  ActorKind actor_kind() { return pick_enum<ActorKind>(6); }

  ClaimId claim_id() {
    // Eight times in ten the held claim's id is reused, so Engage, Release and the like usually
    // target the live claim; otherwise a fixed id that may or may not match.
    if (fsm_.claim && chance(80)) return fsm_.claim->claim_id;
    static const char* kIds[] = {"c1", "c2", "r1"};
    return ClaimId(kIds[pick(3)]);
  }

  ActiveClaim new_claim() {
    // Mostly actors that can be admitted, so that claims actually land.
    ActorKind kind = actor_kind();
    // The overrides apply in order, so an agent invite can override the window's expected actor.
    if (fsm_.episode && fsm_.episode->reset_window && chance(60)) kind = fsm_.episode->reset_window->expected_actor;
    if (fsm_.episode && fsm_.episode->agent_invited && chance(50)) kind = ActorKind::Agent;
    static const char* kSources[] = {"teleop", "agent", "leader_arm"};
    // Claim ids come from a run-wide counter and never repeat among new claims, though "c1" and
    // "c2" can equal ids picked by claim_id(); one claim in ten is self-initiated.
    return ActiveClaim{kSources[pick(3)], ClaimId("c" + std::to_string(++claims_)), actor(kind), chance(10)};
  }

  std::optional<ResetWindowSpec> window() {
    if (!chance(30)) return std::nullopt;
    // The window's second value is drawn from 20'000 to 59'999.
    return ResetWindowSpec{"tidy", 20'000 + pick(40'000), actor_kind()};
  }

  EpisodeId new_episode() { return EpisodeId("ep-" + std::to_string(++episodes_)); }

  SessionInput random_input() {
    const std::int64_t t = t_;
    // Weighted towards inputs that move an episode forward; the enders are
    // rare enough for runs to reach interventions and reset windows.
    static constexpr std::array<double, kInputKinds> kWeights = {
        4, 6, 3, 6, 3, 2, 8, 2, 8, 4, 6, 4, 4, 3, 1, 1, 2, 1, 2, 3, 1, 1, 2, 2, 3, 3, 1, 1, 4, 6, 5, 1};
    // The drawn index selects the case of the same number; index 31, the last weight, falls to
    // default.
    std::discrete_distribution<int> which(kWeights.begin(), kWeights.end());
    switch (which(rng_)) {
      case 0: {
        input::OpenEpisode in{t, new_episode()};
        in.optimistic_verification = chance(50);
        in.post_reset_phases = chance(40);
        in.pre_reset_window = window();
        in.post_reset_window = window();
        if (chance(25)) in.agent_invite = AgentInvite{"do it", 2'000 + pick(10'000)};
        // A born-claimed open is drawn only while an episode exists, naming that episode as
        // parent.
        if (chance(10) && fsm_.episode) {
          in.born_claimed = true;
          in.parent_episode_id = fsm_.episode->episode_id;
        }
        return in;
      }
      case 1:
        return input::ResetResult{t, chance(85), pick_enum<Verification>(3)};
      case 2:
        return input::ResetVerification{t, chance(60), chance(20)};
      case 3:
        return input::Start{t};
      case 4:
        return input::FirstGatedAction{t};
      case 5:
        return input::ClaimRequest{t, new_claim()};
      case 6:
        return input::ClaimGranted{t, new_claim()};
      case 7:
        return input::ClaimRelease{t, claim_id()};
      case 8:
        return input::Engage{t, claim_id()};
      case 9:
        return input::ChunkBoundary{t};
      case 10:
        return input::Release{t, claim_id()};
      case 11:
        return input::Retake{t, claim_id(), new_episode(), actor_kind()};
      case 12:
        return input::ClutchChanged{t, chance(50)};
      case 13: {
        input::VerbOutcome in{t, chance(70), pick_enum<Verb>(5)};
        if (chance(30)) in.fault = chance(50) ? v0::FAULT_KIND_LEASE_DENIED : v0::FAULT_KIND_TIMEOUT;
        return in;
      }
      case 14:
        return input::LeaseMinted{t, "T" + std::to_string(++tokens_)};
      case 15:
        return input::Estop{t};
      case 16:
        return input::Terminate{t, pick_enum<TerminalOutcome>(4), "operator"};
      case 17:
        return input::JudgmentReceived{t, "judge", chance(50) ? std::optional<bool>(chance(50)) : std::nullopt};
      case 18:
        return input::Mark{t, pick_enum<MarkKind>(5)};
      case 19:
        // The two proxy values are whole millions, from 4 to 13 million and from 0 to 11 million.
        return input::ProxySample{t, ProxyMeasurement{(4 + pick(10)) * 1'000'000, pick(12) * 1'000'000}};
      case 20: {
        input::GrantChanges in{t};
        // Zero to two directives, each with a random verb and status.
        for (int n = pick(3); n > 0; --n) {
          in.directives.push_back({pick_enum<Verb>(5), pick_enum<GrantStatus>(3), "plane"});
        }
        return in;
      }
      case 21:
        return input::PlaneDisconnected{t};
      case 22:
        return input::PlaneReconnected{t};
      case 23:
        return input::TimerFired{t, pick_enum<TimerKind>(5)};
      case 24:
        return input::CallerStalled{t};
      case 25:
        return input::CallerResumed{t};
      case 26:
        return input::DualWrite{t, 0.5, 10, "trace"};
      case 27:
        return input::InterventionRejected{t, "agent-chunk", input::SkippedNoops{1, 3}};
      case 28:
        return input::PostResetResult{t, chance(70), "hook"};
      case 29:
        return input::ResetWindowEngage{t, claim_id()};
      case 30:
        return input::ResetWindowComplete{t, claim_id(), chance(70), pick_enum<Verification>(3)};
      default:
        return input::AgentDenied{t, chance(50) ? "" : "busy"};
    }
  }

  SessionInput next_input() {
    // Time moves forward by 1 to 500 on every call, before any branch is taken.
    t_ += 1 + pick(500);
    // Queued feedback is consumed first-in first-out, 45% of the time when any is waiting; its
    // time, queued as 0, is restamped to the current t_.
    if (!feedback_.empty() && chance(45)) {
      SessionInput in = std::move(feedback_.front());
      feedback_.pop_front();
      std::visit([this](auto& i) { i.t_ns = t_; }, in);
      return in;
    }
    if (!timers_.empty() && chance(10)) {
      // The earliest armed timer fires at its deadline, as the reducer does.
      auto it = timers_.begin();
      for (auto j = timers_.begin(); j != timers_.end(); ++j) {
        if (j->second < it->second) it = j;
      }
      // Firing at the later of the deadline and t_ keeps time from going backwards: with t_ 1000,
      // deadline 900 fires at 1000, while deadline 5000 moves t_ to 5000.
      const input::TimerFired fired{std::max(it->second, t_), it->first};
      timers_.erase(it);
      t_ = fired.t_ns;
      return fired;
    }
    return random_input();
  }

  // The runtime's side of the effects.
  void learn(const std::vector<Effect>& effects) {
    // Only the effects below get a reaction; every other effect is ignored here.
    for (const Effect& e : effects) {
      if (std::holds_alternative<effect::MintLeaseToken>(e)) {
        // One mint request in twenty gets no token, leaving the operation pending for later inputs
        // to meet.
        if (chance(95)) feedback_.push_back(input::LeaseMinted{0, "L" + std::to_string(++tokens_)});
      } else if (const auto* o = std::get_if<effect::OpenSuccessor>(&e)) {
        // The successor id and predecessor id come from the effect and its verification mode is
        // copied, so successor opens match what the machine asked for.
        input::OpenEpisode in{0, o->successor, o->predecessor, true, o->optimistic_verification, chance(30)};
        feedback_.push_back(in);
      } else if (const auto* v = std::get_if<effect::InvokeVerb>(&e)) {
        // Only Hold invocations get an outcome, successful 85% of the time.
        if (v->verb == Verb::Hold) feedback_.push_back(input::VerbOutcome{0, chance(85), Verb::Hold});
      } else if (const auto* a = std::get_if<effect::ArmTimer>(&e)) {
        // One deadline per timer kind: arming a kind again replaces its deadline.
        timers_[a->kind] = a->deadline_ns;
      } else if (const auto* c = std::get_if<effect::CancelTimer>(&e)) {
        timers_.erase(c->kind);
      } else if (const auto* g = std::get_if<effect::SetGateMode>(&e)) {
        // The latest gate command, the baseline plan_after() starts from on the next step.
        plan_ = *g;
      }
    }
  }

  void fail(const SessionInput& in, const std::string& what) {
    ++failures_;
    // The report names the input by its variant index and the current time t_.
    on_failure_(what + " after input #" + std::to_string(in.index()) + " at t=" + std::to_string(t_));
  }

  // The invariants, checked against the state after an accepted step and the
  // events it emitted.
  void check(const SessionInput& in, const Accepted& r) {
    const SessionFsm& s = r.fsm;
    bool closed_run = false;
    for (const Effect& e : r.effects) {
      const auto* ev = std::get_if<effect::EmitEvent>(&e);
      if (ev == nullptr) continue;
      const v0::EpisodeEvent& event = ev->event;
      // Every event must carry the time of the input that caused it.
      if (event.t_ns() != t_ns_of(in)) fail(in, "event stamped with another time");
      // The first event of every episode is its opening transition.
      if (!event.episode_id().empty() && seen_episodes_.insert(event.episode_id()).second) {
        const bool is_open = event.has_state() && event.state().from() == v0::EPISODE_STATE_UNSPECIFIED &&
                             event.state().to() == v0::EPISODE_STATE_RESETTING && event.state().reason() == "open";
        if (!is_open) fail(in, "first event of " + event.episode_id() + " is not \"open\"");
      }
      if (event.has_state()) {
        const v0::StateTransition& st = event.state();
        const bool ends = st.to() == v0::EPISODE_STATE_TERMINAL || st.to() == v0::EPISODE_STATE_POST_RESET;
        // An outcome is set exactly when the transition goes to TERMINAL or POST_RESET.
        if (ends != (st.outcome() != v0::TERMINAL_OUTCOME_UNSPECIFIED)) fail(in, "outcome set iff the run ends");
        // Leaving POST_RESET must repeat the outcome recorded on entering it.
        if (st.from() == v0::EPISODE_STATE_POST_RESET && st.outcome() != pinned_) fail(in, "pinned outcome moved");
        if (st.to() == v0::EPISODE_STATE_POST_RESET) pinned_ = st.outcome();
        // A retake ending while the gate is not PASSTHROUGH marks the gate as carried over to the
        // successor.
        if (st.outcome() == v0::TERMINAL_OUTCOME_ABORTED_RETAKE && s.gate_mode != GateMode::Passthrough) {
          carried_ = true;
        }
        closed_run = closed_run || ends;
      }
      if (event.has_claim()) {
        if (event.claim().kind() == v0::CLAIM_EVENT_KIND_GRANTED) {
          // claim_held_ spans steps, so a grant while one is held or a release with none held is
          // flagged even across inputs.
          if (claim_held_) fail(in, "a second claim was granted");
          claim_held_ = true;
        } else if (event.claim().kind() == v0::CLAIM_EVENT_KIND_RELEASED) {
          if (!claim_held_) fail(in, "a claim released twice");
          claim_held_ = false;
        }
      }
    }
    // Checked after all of this step's events, against the state the step returned.
    if (claim_held_ != s.claim.has_value()) fail(in, "claim events disagree with the state");
    if (closed_run && s.pending_lease_op) fail(in, "a lease operation survived close_run");
    // Every mode change reached the reducer as SetGateMode, and so did every
    // change of whether an agent's episode runs with the gate in PASSTHROUGH.
    const PhaseKind p = s.episode ? s.episode->phase.kind : PhaseKind::None;
    // Counts as an agent run only in PASSTHROUGH, with an invited agent, and outside POST_RESET
    // and TERMINAL.
    const bool agent_runs = s.gate_mode == GateMode::Passthrough && s.episode && s.episode->agent_invited &&
                            p != PhaseKind::PostReset && p != PhaseKind::Terminal;
    // plan_ is still the previous step's plan here, since learn() runs after check().
    const effect::SetGateMode plan = plan_after(r.effects);
    if (plan.mode != s.gate_mode) fail(in, "gate plan and gate mode disagree");
    if (plan.agent_drives != agent_runs) fail(in, "gate plan and the agent's episode disagree");
    // Returning to PASSTHROUGH ends any carry-over left by a retake.
    if (s.gate_mode == GateMode::Passthrough) carried_ = false;
    // Outside phase INTERVENTION the gate is INTERVENTION (or BYPASS) only as
    // carried over by a retake, which keeps the claim and the gate mode for the
    // successor, until the gate next returns to PASSTHROUGH.
    if ((s.gate_mode == GateMode::Intervention || s.gate_mode == GateMode::Bypass) && p != PhaseKind::Intervention &&
        !carried_) {
      fail(in, "gate INTERVENTION outside INTERVENTION");
    }
    // RESET mode needs a reset window in RESETTING or POST_RESET; the condition short-circuits on
    // phase before reading episode.
    if (s.gate_mode == GateMode::Reset &&
        !((p == PhaseKind::Resetting || p == PhaseKind::PostReset) && s.episode->reset_window)) {
      fail(in, "gate RESET without an open reset window");
    }
    // Any handoff stage other than Idle requires the episode to be in intervention sub-phase
    // ENGAGE.
    if (s.handoff_stage != HandoffStage::Idle && !(s.episode && s.episode->phase.in_intervention(SubPhase::Engage))) {
      fail(in, "an engage handoff outside ENGAGE");
    }
    if (p == PhaseKind::PostReset && s.episode->pinned_outcome == TerminalOutcome::None) {
      fail(in, "POST_RESET without a pinned outcome");
    }
  }

  // The last SetGateMode in the effects wins; with none, the earlier plan stands.
  effect::SetGateMode plan_after(const std::vector<Effect>& effects) const {
    effect::SetGateMode plan = plan_;
    for (const Effect& e : effects) {
      if (const auto* g = std::get_if<effect::SetGateMode>(&e)) plan = *g;
    }
    return plan;
  }

  // step() is a function of its arguments alone.
  void check_pure(const SessionInput& in, const StepResult& first) {
    // Called before fsm_ is replaced, so this re-steps the same state and input as the first call.
    const StepResult again = step(cfg_, fsm_, in);
    if (first.has_value() != again.has_value()) return fail(in, "step is not deterministic");
    if (!first) {
      if (first.error() != again.error()) fail(in, "rejection text changed");
      return;
    }
    // Effects are compared through their rendered lines, so differences describe() does not print
    // go unnoticed.
    if (describe(first->effects) != describe(again->effects)) fail(in, "effects changed");
  }

  // Joins the phase, the sub-phase when in INTERVENTION, a window suffix that tells engaged
  // windows apart, and the gate mode.
  std::string state_name() const {
    if (!fsm_.episode) return "none";
    std::string n = name(fsm_.episode->phase.kind);
    if (fsm_.episode->phase.kind == PhaseKind::Intervention) n += std::string("/") + name(fsm_.episode->phase.sub);
    if (fsm_.episode->reset_window) n += fsm_.episode->reset_window->engaged ? "+window-engaged" : "+window";
    n += std::string(" gate ") + name(fsm_.gate_mode);
    return n;
  }

  Urbg rng_;
  SessionConfig cfg_;
  SessionFsm fsm_;
  std::function<void(const std::string&)> on_failure_;
  // Counts every advance() call, accepted or not; drives the every-97th purity check.
  std::uint64_t steps_ = 0;
  std::int64_t t_ = 0;
  int episodes_ = 0;
  int claims_ = 0;
  int tokens_ = 0;
  int failures_ = 0;
  // Runtime reactions waiting to be stepped, oldest first.
  std::deque<SessionInput> feedback_;
  // Armed deadlines by timer kind, as learned from ArmTimer and CancelTimer.
  std::map<TimerKind, std::int64_t> timers_;
  // Matches the gate mode check() expects before any SetGateMode has been seen.
  effect::SetGateMode plan_{GateMode::Passthrough};
  bool claim_held_ = false;
  bool carried_ = false;  // a retake left the gate out of PASSTHROUGH
  // Outcome recorded on the last entry to POST_RESET, compared on leaving it.
  v0::TerminalOutcome pinned_ = v0::TERMINAL_OUTCOME_UNSPECIFIED;
  // Episode ids already seen in events, for the first-event check.
  std::set<std::string> seen_episodes_;
};

// One of four handoff policies and a few config variations, by `seed`.
inline SessionConfig config_for(std::uint64_t seed) {
  static const HandoffPolicy kPolicies[] = {{HandoffKind::HoldFirst, 0},
                                            {HandoffKind::Immediate, 100},
                                            {HandoffKind::ChunkBoundary, 0},
                                            {HandoffKind::ChunkBoundary, 3'000}};
  // seed % 4 picks the policy; e.g. seed 15 gets ChunkBoundary 3'000, contains_delta (15 % 3 == 0)
  // and an Agent clutch (15 % 5 == 0).
  const HandoffPolicy policy = kPolicies[seed % 4];
  SessionConfig cfg = SessionConfig::minimal("customer-loop", policy.kind, policy.param, v0::LEASE_ENFORCEMENT_ADVISORY);
  cfg.contains_delta = seed % 3 == 0;
  cfg.clutch_actor_kind = seed % 5 == 0 ? ActorKind::Agent : ActorKind::SiteOperator;
  // Short settle and partition timeouts, so fired timers land within the random runs.
  cfg.settle_timeout_ns = 5'000;
  cfg.partition_grace_ns = 2'000;
  // Three grants: two for Send with different first values, and one for Hold with that value
  // absent.
  cfg.grants = {types::Grant{8'000'000, {}, false, Verb::Send}, types::Grant{std::nullopt, {}, false, Verb::Hold},
                types::Grant{6'000'000, {}, false, Verb::Send}};
  return cfg;
}

}  // namespace ostrel::fsm::testing

#endif  // OSTREL_FSM_TESTS_FSM_WORLD_H_
