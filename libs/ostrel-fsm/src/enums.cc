#include "ostrel/fsm/enums.h"

#include <cstdint>

namespace ostrel::fsm {
namespace {

// Internal value + 1; the "none" value (when the enum has one) is 0.
template <typename Pb, typename E>
Pb plus_one(E e, std::uint8_t none) {
  const auto v = static_cast<std::uint8_t>(e);
  return static_cast<Pb>(v == none ? 0 : v + 1);
}

constexpr std::uint8_t kNoNone = 0xff;

}  // namespace

v0::EpisodeState to_pb(PhaseKind kind) {
  return plus_one<v0::EpisodeState>(kind, static_cast<std::uint8_t>(PhaseKind::None));
}
v0::InterventionPhase to_pb(SubPhase phase) { return plus_one<v0::InterventionPhase>(phase, kNoNone); }
v0::TerminalOutcome to_pb(TerminalOutcome outcome) {
  return plus_one<v0::TerminalOutcome>(outcome, static_cast<std::uint8_t>(TerminalOutcome::None));
}
v0::GrantStatus to_pb(GrantStatus status) { return plus_one<v0::GrantStatus>(status, kNoNone); }
v0::GateMode to_pb(GateMode mode) { return plus_one<v0::GateMode>(mode, kNoNone); }
v0::MarkKind to_pb(MarkKind kind) { return plus_one<v0::MarkKind>(kind, kNoNone); }
v0::ResetKind to_pb(ResetKind kind) { return plus_one<v0::ResetKind>(kind, kNoNone); }

const char* name(PhaseKind kind) {
  static constexpr const char* kNames[] = {"RESETTING", "READY",     "RUNNING", "INTERVENTION",
                                           "TERMINAL",  "POST_RESET", "NONE"};
  return kNames[static_cast<std::uint8_t>(kind)];
}
const char* name(SubPhase phase) {
  static constexpr const char* kNames[] = {"ENGAGE", "SETTLE", "RELEASE", "RETAKE"};
  return kNames[static_cast<std::uint8_t>(phase)];
}
const char* name(TerminalOutcome outcome) {
  static constexpr const char* kNames[] = {"SUCCESS", "FAILURE", "ABORT", "ABORTED_RETAKE", "NONE"};
  return kNames[static_cast<std::uint8_t>(outcome)];
}
const char* name(GrantStatus status) {
  static constexpr const char* kNames[] = {"ACTIVE", "DEMOTED", "REVOKED"};
  return kNames[static_cast<std::uint8_t>(status)];
}
const char* name(GateMode mode) {
  static constexpr const char* kNames[] = {"PASSTHROUGH", "INTERVENTION", "BYPASS", "RESET"};
  return kNames[static_cast<std::uint8_t>(mode)];
}
const char* name(TimerKind kind) {
  static constexpr const char* kNames[] = {"SettleTimeout", "ChunkBoundaryWait", "HeartbeatStale", "ResetWindow",
                                           "AgentInvite"};
  return kNames[static_cast<std::uint8_t>(kind)];
}
const char* name(HandoffStage stage) {
  static constexpr const char* kNames[] = {"AwaitingHold", "AwaitingBoundary", "Minted", "Idle"};
  return kNames[static_cast<std::uint8_t>(stage)];
}

}  // namespace ostrel::fsm
