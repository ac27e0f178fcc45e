// The session state machine: SessionFsm, its inputs, its effects and step().
//
// SessionFsm is the whole protocol state of one session: the single active
// (or last) episode and its phase, the one claim, the lease register with its
// one pending operation, the grant-health lattice, the gate mode and a few
// session flags. It changes only through step(config, fsm, input), a pure
// function: it reads no clock (every time comes in the input), does no I/O
// and mints no tokens (they come back as LeaseMinted inputs); the only ids it
// makes are clutch claim ids ("clutch-<n>").
//
// step() either accepts, returning the next state and an ordered list of
// effects (events to emit among them), or rejects with one fixed text in the
// protocol's guard-row language ("engage outside RUNNING (E7)"), leaving the
// caller's state as it was. Conditions that callers guarantee (an episode
// where an operation needs one, a claim when an engage handoff is minted, a
// lease when a release hands back, ...) are checked as invariants: breaking
// one is a programming error and aborts the process.
//
// Ownership: the reducer owns the state and the configuration; step() borrows
// both and returns a fresh state for the reducer to keep.
// Thread safety: values only; nothing here is shared or locked.
#ifndef OSTREL_FSM_MACHINE_H_
#define OSTREL_FSM_MACHINE_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/fsm/claim.h"
#include "ostrel/fsm/config.h"
#include "ostrel/fsm/enums.h"
#include "ostrel/fsm/granthealth.h"
#include "ostrel/fsm/lease.h"
#include "ostrel/types/ids.h"
#include "ostrel/types/shared_str.h"
#include "ostrel/v0/control.pb.h"
#include "ostrel/v0/episode.pb.h"

namespace ostrel::fsm {

// A remote reset window to open: who is expected and for how long.
struct ResetWindowSpec {
  std::string prompt{};
  std::int64_t timeout_ns = 0;
  ActorKind expected_actor = ActorKind::Teleoperator;
};

// The open remote reset window of an episode.
struct ResetWindow {
  std::string prompt{};
  ResetKind kind = ResetKind::Pre;
  bool engaged = false;
  ActorKind expected_actor = ActorKind::Teleoperator;
};

struct AgentInvite {
  std::string prompt{};
  std::int64_t timeout_ns = 0;
};

// The state machine's record of one episode (not the protocol enum of the
// same name).
struct EpisodeState {
  std::optional<ResetWindow> reset_window{};
  std::optional<ResetWindowSpec> post_reset_window{};  // opened when the run ends
  types::EpisodeId episode_id{};
  std::optional<types::EpisodeId> parent_episode_id{};  // born-claimed successors only
  Phase phase{};
  bool born_claimed = false;
  bool reset_unverified = false;         // permanent: an optimistic reset failed later
  bool optimistic_verification = false;  // OPTIMISTIC_ASYNC pre-reset (else BLOCKING)
  bool reset_result_received = false;
  bool reset_verified = false;
  bool awaiting_async_verification = false;
  bool post_reset_phases = false;  // the run ends through POST_RESET
  bool post_reset_failed = false;
  bool agent_invited = false;
  bool agent_engaged = false;
  bool invite_closed = false;
  TerminalOutcome pinned_outcome = TerminalOutcome::None;  // set on entering POST_RESET
};

struct SessionFsm {
  SessionFsm() = default;
  // The initial state: one ACTIVE grant-health entry per configured grant,
  // in declaration order; no claim, episode, lease or pending operation;
  // plane connected; gate PASSTHROUGH; handoff Idle.
  explicit SessionFsm(const SessionConfig& config);

  std::vector<GrantHealthEntry> grant_health{};
  std::optional<ActiveClaim> claim{};
  std::optional<EpisodeState> episode{};
  std::optional<PendingLeaseOp> pending_lease_op{};
  LeaseState lease{};
  std::uint32_t events_while_disconnected = 0;
  std::uint32_t clutch_counter = 0;
  bool settle_elapsed = false;
  bool plane_connected = true;
  GateMode gate_mode = GateMode::Passthrough;
  HandoffStage handoff_stage = HandoffStage::Idle;

  // An episode exists and is not TERMINAL.
  bool has_active_episode() const;
};

// The inputs. Each carries t_ns, the session time every event of its step
// receives.
namespace input {

struct OpenEpisode {
  std::int64_t t_ns = 0;
  types::EpisodeId episode_id{};
  std::optional<types::EpisodeId> parent_episode_id{};
  bool born_claimed = false;
  bool optimistic_verification = false;
  bool post_reset_phases = false;
  std::optional<ResetWindowSpec> pre_reset_window{};
  std::optional<ResetWindowSpec> post_reset_window{};
  std::optional<AgentInvite> agent_invite{};
};
struct ResetResult {
  std::int64_t t_ns = 0;
  bool ok = false;
  Verification verification = Verification::Absent;
};
struct ResetVerification {
  std::int64_t t_ns = 0;
  bool verified = false;
  bool invalidated_async = false;
};
struct Start {
  std::int64_t t_ns = 0;
};
struct FirstGatedAction {
  std::int64_t t_ns = 0;
};
struct ClaimRequest {
  std::int64_t t_ns = 0;
  ActiveClaim claim{};
};
struct ClaimGranted {
  std::int64_t t_ns = 0;
  ActiveClaim claim{};
};
struct ClaimRelease {
  std::int64_t t_ns = 0;
  types::ClaimId claim_id{};
};
struct Engage {
  std::int64_t t_ns = 0;
  types::ClaimId claim_id{};
};
struct ChunkBoundary {
  std::int64_t t_ns = 0;
};
struct Release {
  std::int64_t t_ns = 0;
  types::ClaimId claim_id{};
};
struct Retake {
  std::int64_t t_ns = 0;
  types::ClaimId claim_id{};
  types::EpisodeId successor_episode_id{};
  ActorKind actor_kind = ActorKind::Teleoperator;  // of the retaking claimant
};
struct ClutchChanged {
  std::int64_t t_ns = 0;
  bool engaged = false;
};
struct VerbOutcome {
  std::int64_t t_ns = 0;
  bool ok = false;
  Verb verb = Verb::Send;  // the verb whose invocation this reports
  std::optional<v0::FaultKind> fault{};
};
struct LeaseMinted {
  std::int64_t t_ns = 0;
  types::SharedStr token{};
};
struct Estop {
  std::int64_t t_ns = 0;
};
struct Terminate {
  std::int64_t t_ns = 0;
  TerminalOutcome outcome = TerminalOutcome::Abort;  // never None
  std::string reason{};
};
struct JudgmentReceived {
  std::int64_t t_ns = 0;
  std::string judge_id{};
  std::optional<bool> passed{};
};
struct Mark {
  std::int64_t t_ns = 0;
  MarkKind kind = MarkKind::Start;
};
struct ProxySample {
  std::int64_t t_ns = 0;
  ProxyMeasurement sample{};
};
struct GrantChangeDirective {
  Verb verb = Verb::Send;
  GrantStatus status = GrantStatus::Active;
  std::string reason{};
};
struct GrantChanges {
  std::int64_t t_ns = 0;
  std::vector<GrantChangeDirective> directives{};
};
struct PlaneDisconnected {
  std::int64_t t_ns = 0;
};
struct PlaneReconnected {
  std::int64_t t_ns = 0;
};
struct TimerFired {
  std::int64_t t_ns = 0;
  TimerKind kind = TimerKind::SettleTimeout;
};
struct CallerStalled {
  std::int64_t t_ns = 0;
};
struct CallerResumed {
  std::int64_t t_ns = 0;
};
struct DualWrite {
  std::int64_t t_ns = 0;
  double divergence_metric = 0;
  std::int64_t window_ns = 0;
  std::string trace_ref{};
};
struct DimensionMismatch {
  std::size_t carried = 0;
  std::size_t declared = 0;
};
struct ChunkRefused {
  std::string text{};
};
struct SkippedNoops {
  std::size_t skipped = 0;
  std::size_t total = 0;
};
using RejectionCause = std::variant<DimensionMismatch, ChunkRefused, SkippedNoops>;
struct InterventionRejected {
  std::int64_t t_ns = 0;
  std::string source{};
  RejectionCause cause{};
};
struct PostResetResult {
  std::int64_t t_ns = 0;
  bool ok = false;
  std::string detail{};
};
struct ResetWindowEngage {
  std::int64_t t_ns = 0;
  types::ClaimId claim_id{};
};
struct ResetWindowComplete {
  std::int64_t t_ns = 0;
  types::ClaimId claim_id{};
  bool ok = false;
  Verification verification = Verification::Absent;
};
struct AgentDenied {
  std::int64_t t_ns = 0;
  std::string detail{};  // may be empty
};

}  // namespace input

// In variant order 0..31.
using SessionInput =
    std::variant<input::OpenEpisode, input::ResetResult, input::ResetVerification, input::Start,
                 input::FirstGatedAction, input::ClaimRequest, input::ClaimGranted, input::ClaimRelease,
                 input::Engage, input::ChunkBoundary, input::Release, input::Retake, input::ClutchChanged,
                 input::VerbOutcome, input::LeaseMinted, input::Estop, input::Terminate, input::JudgmentReceived,
                 input::Mark, input::ProxySample, input::GrantChanges, input::PlaneDisconnected,
                 input::PlaneReconnected, input::TimerFired, input::CallerStalled, input::CallerResumed,
                 input::DualWrite, input::InterventionRejected, input::PostResetResult, input::ResetWindowEngage,
                 input::ResetWindowComplete, input::AgentDenied>;

std::int64_t t_ns_of(const SessionInput& in);

// The effects, which the reducer carries out in list order.
namespace effect {

// Rebuild the gate plan for this mode. `agent_drives` (PASSTHROUGH only): the
// open episode is an agent's, so the gate answers no-ops for the caller's
// actions instead of passing them. Both describe the state after the step.
struct SetGateMode {
  GateMode mode{};
  bool agent_drives = false;
  bool operator==(const SetGateMode&) const = default;
};
// Invoke the integrator's HOLD, RESUME, HOME or ESTOP.
struct InvokeVerb {
  Verb verb{};
  bool operator==(const InvokeVerb&) const = default;
};
// Arm (or re-arm, replacing) the timer of this kind.
struct ArmTimer {
  TimerKind kind{};
  std::int64_t deadline_ns{};
  bool operator==(const ArmTimer&) const = default;
};
struct CancelTimer {
  TimerKind kind{};
  bool operator==(const CancelTimer&) const = default;
};
// Open the born-claimed retake successor (fed back as OpenEpisode).
struct OpenSuccessor {
  types::EpisodeId predecessor{};
  types::EpisodeId successor{};
  types::ClaimId claim_id{};
  bool optimistic_verification{};
  bool operator==(const OpenSuccessor&) const = default;
};
// Mint a fresh token and feed it back as LeaseMinted.
struct MintLeaseToken {
  PendingLeaseOp op{};
  bool operator==(const MintLeaseToken&) const = default;
};
// A release has begun: the policy is to be re-primed before the hand-back.
struct RePrime {
  bool operator==(const RePrime&) const = default;
};
struct MarkResetUnverified {
  bool operator==(const MarkResetUnverified&) const = default;
};
struct MarkPostResetFailed {
  types::EpisodeId episode_id{};
  bool operator==(const MarkPostResetFailed&) const = default;
};
// A local post-reset phase begins (no remote window configured).
struct BeginPostReset {
  types::EpisodeId episode_id{};
  bool operator==(const BeginPostReset&) const = default;
};
// Append to the one ordered event stream.
struct EmitEvent {
  v0::EpisodeEvent event{};
};

}  // namespace effect

// In tag order 0..10.
using Effect = std::variant<effect::SetGateMode, effect::InvokeVerb, effect::ArmTimer, effect::CancelTimer,
                            effect::OpenSuccessor, effect::MintLeaseToken, effect::RePrime,
                            effect::MarkResetUnverified, effect::MarkPostResetFailed, effect::BeginPostReset,
                            effect::EmitEvent>;

// A refused input: one guard-table text.
struct Rejection {
  std::string_view text{};  // a static text
  std::string message() const { return std::string(text); }
  bool operator==(const Rejection&) const = default;
};

Rejection rejected(std::string_view text);

struct Accepted {
  SessionFsm fsm{};
  std::vector<Effect> effects{};
};

using StepResult = std::expected<Accepted, Rejection>;

// The transition function. Pure: the same arguments give the same result.
StepResult step(const SessionConfig& config, const SessionFsm& fsm, const SessionInput& input);

}  // namespace ostrel::fsm

#endif  // OSTREL_FSM_MACHINE_H_
