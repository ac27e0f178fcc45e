// Builders of the episode events the state machine emits, one per event arm.
//
// Every builder stamps the common envelope (the stepped input's t_ns and the
// current episode id, empty without an episode) and copies every text into
// the event, so an event never refers back to the state. Internal enums are
// written as protocol values (plus one, "none" as UNSPECIFIED).
//
// Thread safety: pure functions.
#ifndef OSTREL_FSM_SRC_EMIT_H_
#define OSTREL_FSM_SRC_EMIT_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrel/fsm/claim.h"
#include "ostrel/fsm/enums.h"
#include "ostrel/fsm/lease.h"
#include "ostrel/v0/control.pb.h"
#include "ostrel/v0/episode.pb.h"

namespace ostrel::fsm::emit {

struct Envelope {
  std::int64_t t_ns = 0;
  std::string_view episode_id{};  // empty without an episode
};

// The `result` of a COMPLETED or TIMED_OUT reset-window event.
struct WindowResult {
  bool ok = false;
  std::string_view detail{};
};

v0::EpisodeEvent state_transition(const Envelope& env, PhaseKind from, PhaseKind to, std::string_view reason,
                                  TerminalOutcome outcome);
v0::EpisodeEvent claim_event(const Envelope& env, v0::ClaimEventKind kind, const ActiveClaim& claim,
                             std::string_view detail);
// `lease` is written for ACQUIRED and HANDED_OFF only (pass null otherwise);
// its t_acquired_ns is the event's time.
v0::EpisodeEvent lease_event(const Envelope& env, v0::LeaseEventKind kind, const Lease* lease,
                             v0::LeaseEnforcement enforcement, std::string_view detail);
v0::EpisodeEvent intervention(const Envelope& env, SubPhase phase, std::string_view claim_id);
v0::EpisodeEvent gate_mode_change(const Envelope& env, GateMode from, GateMode to, std::string_view reason);
v0::EpisodeEvent fault(const Envelope& env, v0::FaultKind kind, std::string_view source, std::string_view detail);
v0::EpisodeEvent tripwire(const Envelope& env, std::string_view name, std::string_view detail, Verb requested);
v0::EpisodeEvent dual_write(const Envelope& env, double divergence_metric, std::int64_t window_ns,
                            std::string_view trace_ref, Verb action_taken);
v0::EpisodeEvent grant_change(const Envelope& env, Verb verb, GrantStatus from, GrantStatus to,
                              std::string_view reason);
// Mode OPTIMISTIC_ASYNC when `optimistic`, else BLOCKING.
v0::EpisodeEvent reset_verification(const Envelope& env, bool optimistic, bool verified, bool invalidated_async);
v0::EpisodeEvent judgment(const Envelope& env, std::string_view judge_id, std::optional<bool> passed);
v0::EpisodeEvent mark(const Envelope& env, MarkKind kind);
v0::EpisodeEvent post_reset(const Envelope& env, bool ok, std::string_view detail, TerminalOutcome pinned);
v0::EpisodeEvent reset_window(const Envelope& env, v0::ResetWindowEventKind kind, ResetKind reset,
                              std::string_view prompt, ActorKind expected_actor, std::string_view claim_id,
                              std::optional<WindowResult> result);
v0::EpisodeEvent agent_invite(const Envelope& env, std::string_view prompt, std::int64_t timeout_ns);

}  // namespace ostrel::fsm::emit

#endif  // OSTREL_FSM_SRC_EMIT_H_
