// The state machine's own enumerations.
//
// Every enumeration is one byte. Where a protocol enum exists, the protocol
// value is the internal value plus one, and an internal "none" value maps to
// the protocol's UNSPECIFIED (0). Verbs and actor kinds are the domain
// library's (types::Verb, types::ActorKind), which follow the same rule.
//
// Thread safety: plain values.
#ifndef OSTREL_FSM_ENUMS_H_
#define OSTREL_FSM_ENUMS_H_

#include <cstdint>

#include "ostrel/types/grants.h"
#include "ostrel/types/provenance.h"
#include "ostrel/v0/episode.pb.h"

namespace ostrel::fsm {

using types::ActorKind;
using types::Verb;

// None is "no previous phase": only ever the `from` of an episode's first
// transition (and the phase of an episode record for the instant before it).
enum class PhaseKind : std::uint8_t { Resetting, Ready, Running, Intervention, Terminal, PostReset, None };
// The intervention lifecycle inside INTERVENTION.
enum class SubPhase : std::uint8_t { Engage, Settle, Release, Retake };
enum class TerminalOutcome : std::uint8_t { Success, Failure, Abort, AbortedRetake, None };
enum class GrantStatus : std::uint8_t { Active, Demoted, Revoked };
enum class GateMode : std::uint8_t { Passthrough, Intervention, Bypass, Reset };
enum class MarkKind : std::uint8_t { Start, EndSuccess, EndFailure, EndAbort, Retake };
enum class ResetKind : std::uint8_t { Pre, Post };
// Progress of an engage's lease handoff.
enum class HandoffStage : std::uint8_t { AwaitingHold, AwaitingBoundary, Minted, Idle };
// The timers the reducer keeps on the state machine's behalf, one per kind.
enum class TimerKind : std::uint8_t { SettleTimeout, ChunkBoundaryWait, HeartbeatStale, ResetWindow, AgentInvite };
// A reset verification as reported with a result: its numbering is also the
// payload of a pre-reset window's close code.
enum class Verification : std::uint8_t { Failed, Passed, Absent };

// An episode's phase with its payload: the sub-phase in INTERVENTION, the
// outcome in TERMINAL. Other members keep their defaults, so == compares
// exactly what matters.
struct Phase {
  PhaseKind kind = PhaseKind::None;
  SubPhase sub = SubPhase::Engage;
  TerminalOutcome outcome = TerminalOutcome::None;

  static constexpr Phase of(PhaseKind k) { return Phase{k, SubPhase::Engage, TerminalOutcome::None}; }
  static constexpr Phase intervention(SubPhase s) {
    return Phase{PhaseKind::Intervention, s, TerminalOutcome::None};
  }
  static constexpr Phase terminal(TerminalOutcome o) { return Phase{PhaseKind::Terminal, SubPhase::Engage, o}; }

  // The payload byte the mirror publishes: sub-phase, outcome, or 0.
  constexpr std::uint8_t detail() const {
    if (kind == PhaseKind::Intervention) return static_cast<std::uint8_t>(sub);
    if (kind == PhaseKind::Terminal) return static_cast<std::uint8_t>(outcome);
    return 0;
  }
  constexpr bool in_intervention(SubPhase s) const { return kind == PhaseKind::Intervention && sub == s; }

  bool operator==(const Phase&) const = default;
};

v0::EpisodeState to_pb(PhaseKind kind);
v0::InterventionPhase to_pb(SubPhase phase);
v0::TerminalOutcome to_pb(TerminalOutcome outcome);
v0::GrantStatus to_pb(GrantStatus status);
v0::GateMode to_pb(GateMode mode);
v0::MarkKind to_pb(MarkKind kind);
v0::ResetKind to_pb(ResetKind kind);

// Short upper-case names ("RUNNING", "SettleTimeout", ...) for logs and test
// output.
const char* name(PhaseKind kind);
const char* name(SubPhase phase);
const char* name(TerminalOutcome outcome);
const char* name(GrantStatus status);
const char* name(GateMode mode);
const char* name(TimerKind kind);
const char* name(HandoffStage stage);

}  // namespace ostrel::fsm

#endif  // OSTREL_FSM_ENUMS_H_
