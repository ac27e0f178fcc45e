// Status: the session's state as every thread other than the reducer sees it
// (Session::status, the mirror's snapshot).
#ifndef OSTREL_RUNTIME_STATUS_H_
#define OSTREL_RUNTIME_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/fsm/enums.h"
#include "ostrel/types/ids.h"
#include "ostrel/types/provenance.h"

namespace ostrel::runtime {

// The phase byte without an episode.
inline constexpr std::uint8_t kNoEpisodePhase = 6;
// The gate-mode byte before the reducer first published.
inline constexpr std::uint8_t kGateModeUnpublished = 4;
// The outcome byte for "no outcome".
inline constexpr std::uint8_t kNoOutcome = 4;

// The last ResetProgress the control plane sent.
struct ResetProgressStatus {
  std::string strategy;
  std::string detail;
  std::uint8_t phase = 0;  // the ResetPhase number; 0 when it was out of range
  bool operator==(const ResetProgressStatus&) const = default;
};

// The last AgentTaskUpdate the control plane sent.
struct AgentTaskStatus {
  std::string episode_id;
  std::string detail;
  std::string recording_ref;
  std::uint8_t kind = 0;  // the AgentTaskUpdateKind number; 0 when out of range
  bool operator==(const AgentTaskStatus&) const = default;
};

// The fields the reducer writes (publish_mirror), with their values before
// its first publication.
struct ReducerStatus {
  std::optional<types::ProvenanceTag> active_provenance;  // of the active claim
  std::optional<types::EpisodeId> episode_id;              // the current (or last) episode
  // Counts changes of the active claim id (granted, released, replaced).
  std::uint64_t claim_generation = 0;
  std::uint8_t phase = kNoEpisodePhase;  // fsm::PhaseKind, or kNoEpisodePhase
  std::uint8_t phase_detail = 0;         // sub-phase in INTERVENTION, outcome in TERMINAL
  bool claim_held = false;
  bool post_reset_failed = false;
  bool agent_invited = false;
  bool agent_engaged = false;
  bool invite_closed = false;
  bool plane_connected = false;
  // The episode shown has ended and its files are being written; the phase
  // still shows it live until the next publication shows it TERMINAL.
  bool closing = false;
  std::uint8_t gate_mode = kGateModeUnpublished;  // fsm::GateMode, or kGateModeUnpublished
  std::uint8_t terminal_outcome = kNoOutcome;     // fsm::TerminalOutcome while TERMINAL
  std::uint8_t pinned_outcome = kNoOutcome;       // pinned on entering POST_RESET

  bool operator==(const ReducerStatus&) const = default;
};

// The whole snapshot.
struct Status : ReducerStatus {
  std::optional<ResetProgressStatus> reset_progress;  // plane pump
  std::optional<AgentTaskStatus> agent_task;          // plane pump
  bool stills_enabled = false;  // "ostrel.v0.obs.stills" accepted on this connection
  bool parts_enabled = false;   // "ostrel.v0.parts" accepted on this connection
  bool shutdown = false;        // Session::shutdown; never cleared

  bool has_episode() const { return episode_id.has_value(); }
  // The episode shown is `id`.
  bool episode_is(const types::EpisodeId& id) const { return episode_id.has_value() && *episode_id == id; }
  bool phase_is(fsm::PhaseKind kind) const { return phase == static_cast<std::uint8_t>(kind); }

  bool operator==(const Status&) const = default;
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_STATUS_H_
