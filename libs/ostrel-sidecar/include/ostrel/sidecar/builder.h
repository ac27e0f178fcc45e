// SidecarBuilder: the per-episode semantic record while the episode runs.
//
// Fed the same EpisodeEvent stream that goes to the MCAP file and the control
// plane, it derives the span lists (claims, leases, provenance,
// interventions), the post-reset bounds and result, keeps every event whole,
// and turns all of it into one ostrel.v0.Sidecar when the episode ends. It
// reads no clock and does no I/O: times come from the events and from the
// stamps the owner passes; writing the record is write_sidecar's job.
//
// Ownership: one builder per open episode, held by the reducer from episode
// open until finish() consumes it. Memory grows with the episode: every event
// is retained until finish().
//
// Thread safety: none; only the owning (reducer) thread may touch it.
#ifndef OSTREL_SIDECAR_BUILDER_H_
#define OSTREL_SIDECAR_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/sidecar/error.h"
#include "ostrel/v0/descriptors.pb.h"
#include "ostrel/v0/episode.pb.h"
#include "ostrel/v0/sidecar.pb.h"

namespace ostrel::sidecar {

class SidecarBuilder {
 public:
  // Identity fixed at creation. The anchor is the session's ClockAnchor;
  // mode is RECORDING_MODE_LOCAL with a recording directory, else
  // RECORDING_MODE_SIDECAR_ONLY.
  SidecarBuilder(std::string episode_id, std::string project, std::string session_id,
                 std::string robot_id, std::string cell_id, std::string task,
                 std::int64_t anchor_monotonic_ns, std::int64_t anchor_unix_ns,
                 v0::RecordingMode mode);

  SidecarBuilder(SidecarBuilder&&) = default;
  SidecarBuilder& operator=(SidecarBuilder&&) = default;
  SidecarBuilder(const SidecarBuilder&) = delete;
  SidecarBuilder& operator=(const SidecarBuilder&) = delete;

  // Records the episode start (session-monotonic ns, unix ns). Opens a
  // POLICY provenance span at t_ns unless one is open: every episode begins
  // attributed to the policy.
  void open_bounds(std::int64_t t_ns, std::int64_t t_unix_ns);

  // Opens the first provenance span at t_ns with `tag` instead of POLICY,
  // for an episode born while a claim drives the gate (a retake successor):
  // no gate mode change marks the claim's actions in such an episode. Call
  // before open_bounds; does nothing when a span is already open.
  void open_provenance(std::int64_t t_ns, v0::ProvenanceTag tag);

  // Updates the spans from the event's arm, then keeps the event whole.
  // Events that match nothing open (a release of an unknown claim, a phase
  // with no intervention) are kept and otherwise ignored; never fails.
  void push_event(v0::EpisodeEvent event);

  // A gate-mode event opens its provenance span at the event's time, but the
  // gate writes under the new plan only from its next tick, and that tick's
  // stamp may fall either side of the event's. The owner marks the span a
  // stored plan belongs to (provenance_mark(), read right after the event)
  // and, when the gate's first record under that plan arrives, calls
  // gate_took_up with the mark and the record's time: the boundary moves
  // there, so every action falls in the span of the plan it was written
  // under. Spans whose plan no tick took up shrink to nothing at that time.
  // Marks taken up out of order, or not after the last one, are ignored.
  std::size_t provenance_mark() const { return static_cast<std::size_t>(record_.provenance_size()); }
  void gate_took_up(std::size_t mark, std::int64_t t_ns);

  // The retake link of a born-claimed successor; replaces any earlier one.
  void set_retake(std::string parent_episode_id, std::string successor_episode_id);

  // Records the episode end and closes the open lease and provenance spans
  // at t_ns. Open claims and an open intervention stay open.
  void close_bounds(std::int64_t t_ns, std::int64_t t_unix_ns);

  // Flags: all false at creation; the owner only ever sets them.
  void mark_born_claimed() { born_claimed_ = true; }
  void mark_reset_unverified() { reset_unverified_ = true; }
  void mark_post_reset_declared() { post_reset_declared_ = true; }
  void mark_post_reset_failed() { post_reset_failed_ = true; }

  // The terminal outcome (0 until set) and its detail text.
  void set_outcome(v0::TerminalOutcome outcome, std::string detail = {}) {
    outcome_ = outcome;
    outcome_detail_ = std::move(detail);
  }

  // Consumes the builder. Spans still open end with t_end_ns 0. Fails with
  // InvalidRecord when open_bounds was never called.
  std::expected<v0::Sidecar, SidecarError> finish(std::string_view robot_description_digest) &&;

 private:
  struct Stamp {
    std::int64_t t_ns;
    std::int64_t t_unix_ns;
  };
  struct OpenIntervention {
    std::int64_t start;
    v0::InterventionSpan span;  // claim_id and the phases closed so far
    std::optional<std::pair<v0::InterventionPhase, std::int64_t>> current;
  };

  void on_state(const v0::StateTransition& s, std::int64_t t);
  void on_claim(const v0::ClaimEvent& c, std::int64_t t);
  void on_lease(const v0::LeaseEvent& l, std::int64_t t);
  void on_intervention(const v0::InterventionEvent& i, std::int64_t t);
  void on_gate(const v0::GateModeChange& g, std::int64_t t);

  void close_lease(std::int64_t t);
  void close_provenance(std::int64_t t);
  void close_intervention(std::int64_t t);

  // Identity, bounds and flags go straight into the record; the closed span
  // lists and events are appended to it as they happen, so finish() only adds
  // the still-open spans.
  v0::Sidecar record_;
  std::optional<Stamp> start_;
  std::optional<Stamp> end_;
  std::optional<std::int64_t> post_reset_start_;
  std::optional<std::int64_t> post_reset_end_;
  std::optional<v0::ResetResult> post_reset_result_;
  bool born_claimed_ = false;
  bool reset_unverified_ = false;
  bool post_reset_declared_ = false;
  bool post_reset_failed_ = false;
  v0::TerminalOutcome outcome_ = v0::TERMINAL_OUTCOME_UNSPECIFIED;
  std::string outcome_detail_;
  std::optional<v0::RetakeLink> retake_;

  std::vector<std::pair<std::int64_t, v0::Claim>> open_claims_;  // grant order
  std::optional<std::pair<std::int64_t, v0::Lease>> open_lease_;
  std::optional<std::pair<std::int64_t, v0::ProvenanceTag>> open_provenance_;
  std::size_t gate_span_ = 0;  // the provenance span whose plan the gate last took up
  std::optional<OpenIntervention> open_intervention_;
};

// The provenance tag of actions written under a claim: the claim actor's kind
// picks TELEOP, AGENT or POLICY; any other kind, or no actor, is CUSTOM named
// by the claim's source_name. The actor is copied as stored; bypass_approval
// is the claim's self_initiated flag.
v0::ProvenanceTag tag_for_claim(const v0::Claim& claim);

// "fnv1a:" and 16 lowercase hex digits: the 64-bit FNV-1a hash of the
// description's protobuf encoding, with map entries in key order so that the
// same declaration gives the same digest in every session. Computed once per
// session and passed to every finish().
std::string robot_description_digest(const v0::RobotDescription& description);

// 64-bit FNV-1a with the published offset basis and prime.
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace ostrel::sidecar

#endif  // OSTREL_SIDECAR_BUILDER_H_
