// The working state of one step() and the transition operations the input
// handlers share. Internal to the library.
#ifndef OSTREL_FSM_SRC_CTX_H_
#define OSTREL_FSM_SRC_CTX_H_

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "emit.h"
#include "ostrel/fsm/config.h"
#include "ostrel/fsm/machine.h"

namespace ostrel::fsm::detail {

[[noreturn]] void invariant_failed(const char* what, const char* file, int line);

// Conditions that step()'s callers guarantee. Checked in every build: a
// broken one is a programming error and must not run on as undefined
// behaviour.
#define OSTREL_FSM_INVARIANT(cond, what)                                         \
  do {                                                                           \
    if (!(cond)) ::ostrel::fsm::detail::invariant_failed(what, __FILE__, __LINE__); \
  } while (0)

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Gate PASSTHROUGH with an agent-invited episode before TERMINAL: the gate
// then answers no-ops instead of passing the caller's actions, so a change of
// this condition needs a SetGateMode even when the mode is the same.
bool agent_noop(const SessionFsm& s);

struct Ctx {
  Ctx(const SessionConfig& config, const SessionFsm& fsm, std::int64_t t_ns)
      : cfg(config),
        s(fsm),
        t(t_ns),
        gate_at_start(fsm.gate_mode),
        agent_noop_at_start(agent_noop(fsm)) {
    fx.reserve(8);
  }

  const SessionConfig& cfg;
  SessionFsm s;
  std::vector<Effect> fx;
  const std::int64_t t;
  const GateMode gate_at_start;
  const bool agent_noop_at_start;

  // --- state access ---
  EpisodeState& ep() {
    OSTREL_FSM_INVARIANT(s.episode.has_value(), "an episode exists");
    return *s.episode;
  }
  ActiveClaim& claim() {
    OSTREL_FSM_INVARIANT(s.claim.has_value(), "a claim is held");
    return *s.claim;
  }
  bool phase_is(PhaseKind k) const { return s.episode && s.episode->phase.kind == k; }
  emit::Envelope env() const {
    return emit::Envelope{t, s.episode ? s.episode->episode_id.view() : std::string_view()};
  }

  // --- shared operations ---
  // Built in place: moving a whole Effect trips GCC 12's -Wmaybe-uninitialized.
  template <typename E>
  void push(E&& e) {
    fx.emplace_back(std::in_place_type<std::decay_t<E>>, std::forward<E>(e));
  }
  void emit(v0::EpisodeEvent ev);
  void arm(TimerKind kind, std::int64_t delay_ns) { push(effect::ArmTimer{kind, saturating_add(t, delay_ns)}); }
  void cancel(TimerKind kind) { push(effect::CancelTimer{kind}); }
  void transition(Phase to, std::string_view reason, TerminalOutcome outcome);
  void set_gate(GateMode mode, std::string_view reason);
  // Takes the claim and reports it RELEASED with `detail`, if one is held.
  void release_claim(std::string_view detail);
  // Records the one pending lease operation (replacing any) and asks for a token.
  void record_lease_op(PendingLeaseOp op);
  void lease_event(v0::LeaseEventKind kind, const Lease* lease, std::string_view detail) {
    emit(emit::lease_event(env(), kind, lease, cfg.lease_enforcement, detail));
  }
  void close_run(PhaseKind to, TerminalOutcome outcome, std::string_view reason, bool release);
  void request_terminal(TerminalOutcome outcome, std::string_view reason);
  void finish();

  // --- claims, interventions, handoff (claim.cc) ---
  void begin_engage();
  void mint_engage_handoff();
  void begin_release();

  // --- resets and remote windows (reset.cc) ---
  void open_reset_window(ResetKind kind, const ResetWindowSpec& spec);
  void apply_reset_result(bool ok, Verification verification);
  void begin_reset_engage();
  void begin_reset_handback(WindowCloseCode code);
  void close_reset_window(WindowCloseCode code);
  void apply_post_reset_result(bool ok, std::string_view detail);

  // --- grant health (granthealth.cc) ---
  void apply_pending_demotions();
};

// Input handlers, called once the input passed its guards. One per input,
// in the file that owns its mechanics.
void apply(Ctx& c, const input::OpenEpisode& in);
void apply(Ctx& c, const input::ResetResult& in);
void apply(Ctx& c, const input::ResetVerification& in);
void apply(Ctx& c, const input::Start& in);
void apply(Ctx& c, const input::FirstGatedAction& in);
void apply(Ctx& c, const input::ClaimRequest& in);
void apply(Ctx& c, const input::ClaimGranted& in);
void apply(Ctx& c, const input::ClaimRelease& in);
void apply(Ctx& c, const input::Engage& in);
void apply(Ctx& c, const input::ChunkBoundary& in);
void apply(Ctx& c, const input::Release& in);
void apply(Ctx& c, const input::Retake& in);
void apply(Ctx& c, const input::ClutchChanged& in);
void apply(Ctx& c, const input::VerbOutcome& in);
void apply(Ctx& c, const input::LeaseMinted& in);
void apply(Ctx& c, const input::Estop& in);
void apply(Ctx& c, const input::Terminate& in);
void apply(Ctx& c, const input::JudgmentReceived& in);
void apply(Ctx& c, const input::Mark& in);
void apply(Ctx& c, const input::ProxySample& in);
void apply(Ctx& c, const input::GrantChanges& in);
void apply(Ctx& c, const input::PlaneDisconnected& in);
void apply(Ctx& c, const input::PlaneReconnected& in);
void apply(Ctx& c, const input::TimerFired& in);
void apply(Ctx& c, const input::CallerStalled& in);
void apply(Ctx& c, const input::CallerResumed& in);
void apply(Ctx& c, const input::DualWrite& in);
void apply(Ctx& c, const input::InterventionRejected& in);
void apply(Ctx& c, const input::PostResetResult& in);
void apply(Ctx& c, const input::ResetWindowEngage& in);
void apply(Ctx& c, const input::ResetWindowComplete& in);
void apply(Ctx& c, const input::AgentDenied& in);

// Timer kinds whose mechanics live outside machine.cc.
void on_chunk_boundary_wait(Ctx& c);
void on_reset_window_timeout(Ctx& c);
void on_heartbeat_stale(Ctx& c);

}  // namespace ostrel::fsm::detail

#endif  // OSTREL_FSM_SRC_CTX_H_
