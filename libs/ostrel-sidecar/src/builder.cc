#include "ostrel/sidecar/builder.h"

#include <algorithm>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace ostrel::sidecar {

namespace {

void set_span(v0::Span* span, std::int64_t start, std::int64_t end) {
  span->set_t_start_ns(start);
  span->set_t_end_ns(end);
}

v0::ProvenanceTag tag_of_kind(v0::ProvenanceKind kind) {
  v0::ProvenanceTag tag;
  tag.set_kind(kind);
  return tag;
}

}  // namespace

SidecarBuilder::SidecarBuilder(std::string episode_id, std::string project,
                               std::string session_id, std::string robot_id, std::string cell_id,
                               std::string task, std::int64_t anchor_monotonic_ns,
                               std::int64_t anchor_unix_ns, v0::RecordingMode mode) {
  record_.set_episode_id(std::move(episode_id));
  record_.set_project(std::move(project));
  record_.set_session_id(std::move(session_id));
  record_.set_robot_id(std::move(robot_id));
  record_.set_cell_id(std::move(cell_id));
  record_.set_task(std::move(task));
  record_.mutable_clock_anchor()->set_monotonic_ns(anchor_monotonic_ns);
  record_.mutable_clock_anchor()->set_unix_ns(anchor_unix_ns);
  record_.set_recording_mode(mode);
}

void SidecarBuilder::open_bounds(std::int64_t t_ns, std::int64_t t_unix_ns) {
  start_ = Stamp{t_ns, t_unix_ns};
  if (!open_provenance_) open_provenance_.emplace(t_ns, tag_of_kind(v0::PROVENANCE_KIND_POLICY));
}

void SidecarBuilder::open_provenance(std::int64_t t_ns, v0::ProvenanceTag tag) {
  if (!open_provenance_) open_provenance_.emplace(t_ns, std::move(tag));
}

void SidecarBuilder::gate_took_up(std::size_t mark, std::int64_t t) {
  const std::size_t closed = provenance_mark();
  if (mark <= gate_span_ || mark > closed || (mark == closed && !open_provenance_)) return;
  // Ticks are stamped in order: none under this plan precedes the last one
  // under the plan before it.
  v0::Span* before = record_.mutable_provenance(static_cast<int>(gate_span_))->mutable_span();
  t = std::max(t, before->t_start_ns());
  before->set_t_end_ns(t);
  for (std::size_t i = gate_span_ + 1; i < closed; ++i) {
    v0::Span* span = record_.mutable_provenance(static_cast<int>(i))->mutable_span();
    set_span(span, i <= mark ? t : std::max(span->t_start_ns(), t), i < mark ? t : std::max(span->t_end_ns(), t));
  }
  if (open_provenance_) open_provenance_->first = mark == closed ? t : std::max(open_provenance_->first, t);
  gate_span_ = mark;
}

void SidecarBuilder::push_event(v0::EpisodeEvent event) {
  const std::int64_t t = event.t_ns();
  switch (event.event_case()) {
    case v0::EpisodeEvent::kState:
      on_state(event.state(), t);
      break;
    case v0::EpisodeEvent::kClaim:
      on_claim(event.claim(), t);
      break;
    case v0::EpisodeEvent::kLease:
      on_lease(event.lease(), t);
      break;
    case v0::EpisodeEvent::kIntervention:
      on_intervention(event.intervention(), t);
      break;
    case v0::EpisodeEvent::kGate:
      on_gate(event.gate(), t);
      break;
    case v0::EpisodeEvent::kPostReset:
      if (event.post_reset().has_result()) {
        post_reset_result_ = event.post_reset().result();
      } else {
        post_reset_result_.reset();
      }
      break;
    default:
      break;
  }
  *record_.add_events() = std::move(event);
}

void SidecarBuilder::set_retake(std::string parent_episode_id, std::string successor_episode_id) {
  v0::RetakeLink link;
  link.set_parent_episode_id(std::move(parent_episode_id));
  link.set_successor_episode_id(std::move(successor_episode_id));
  retake_ = std::move(link);
}

void SidecarBuilder::close_bounds(std::int64_t t_ns, std::int64_t t_unix_ns) {
  end_ = Stamp{t_ns, t_unix_ns};
  close_lease(t_ns);
  close_provenance(t_ns);
}

void SidecarBuilder::on_state(const v0::StateTransition& s, std::int64_t t) {
  if (s.from() == v0::EPISODE_STATE_INTERVENTION && s.to() != v0::EPISODE_STATE_INTERVENTION) {
    close_intervention(t);
  }
  if (s.to() == v0::EPISODE_STATE_POST_RESET) {
    post_reset_start_ = t;
  } else if (s.to() == v0::EPISODE_STATE_TERMINAL && post_reset_start_) {
    post_reset_end_ = t;
  }
}

void SidecarBuilder::on_claim(const v0::ClaimEvent& c, std::int64_t t) {
  if (!c.has_claim()) return;
  if (c.kind() == v0::CLAIM_EVENT_KIND_GRANTED) {
    open_claims_.emplace_back(t, c.claim());
  } else if (c.kind() == v0::CLAIM_EVENT_KIND_RELEASED) {
    const std::string& id = c.claim().claim_id();
    auto it = std::find_if(open_claims_.begin(), open_claims_.end(),
                           [&](const auto& open) { return open.second.claim_id() == id; });
    if (it == open_claims_.end()) return;
    v0::ClaimSpan* span = record_.add_claims();
    set_span(span->mutable_span(), it->first, t);
    *span->mutable_claim() = std::move(it->second);
    open_claims_.erase(it);
  }
}

void SidecarBuilder::on_lease(const v0::LeaseEvent& l, std::int64_t t) {
  switch (l.kind()) {
    case v0::LEASE_EVENT_KIND_ACQUIRED:
    case v0::LEASE_EVENT_KIND_HANDED_OFF:
      close_lease(t);
      if (l.has_lease()) open_lease_.emplace(t, l.lease());
      break;
    case v0::LEASE_EVENT_KIND_RELEASED:
    case v0::LEASE_EVENT_KIND_REVOKED_ALL:
      close_lease(t);
      break;
    default:
      break;
  }
}

void SidecarBuilder::on_intervention(const v0::InterventionEvent& i, std::int64_t t) {
  if (i.phase() == v0::INTERVENTION_PHASE_ENGAGE) {
    close_intervention(t);
    OpenIntervention open{t, {}, std::pair{i.phase(), t}};
    open.span.set_claim_id(i.claim_id());
    open_intervention_ = std::move(open);
    return;
  }
  if (!open_intervention_) return;
  auto& current = open_intervention_->current;
  if (current) {
    v0::InterventionSpan::PhaseSpan* phase = open_intervention_->span.add_phases();
    phase->set_phase(current->first);
    set_span(phase->mutable_span(), current->second, t);
  }
  current = std::pair{i.phase(), t};
}

void SidecarBuilder::on_gate(const v0::GateModeChange& g, std::int64_t t) {
  v0::ProvenanceTag tag;
  switch (g.to()) {
    case v0::GATE_MODE_PASSTHROUGH:
      tag = tag_of_kind(v0::PROVENANCE_KIND_POLICY);
      break;
    case v0::GATE_MODE_INTERVENTION:
    case v0::GATE_MODE_BYPASS:
      // The most recently granted claim still open is the one writing.
      tag = open_claims_.empty() ? tag_of_kind(v0::PROVENANCE_KIND_TELEOP)
                                 : tag_for_claim(open_claims_.back().second);
      break;
    default:
      return;
  }
  close_provenance(t);
  open_provenance_.emplace(t, std::move(tag));
}

void SidecarBuilder::close_lease(std::int64_t t) {
  if (!open_lease_) return;
  v0::LeaseSpan* span = record_.add_leases();
  set_span(span->mutable_span(), open_lease_->first, t);
  *span->mutable_lease() = std::move(open_lease_->second);
  open_lease_.reset();
}

void SidecarBuilder::close_provenance(std::int64_t t) {
  if (!open_provenance_) return;
  v0::ProvenanceSpan* span = record_.add_provenance();
  set_span(span->mutable_span(), open_provenance_->first, t);
  *span->mutable_tag() = std::move(open_provenance_->second);
  open_provenance_.reset();
}

void SidecarBuilder::close_intervention(std::int64_t t) {
  if (!open_intervention_) return;
  OpenIntervention& open = *open_intervention_;
  if (open.current) {
    v0::InterventionSpan::PhaseSpan* phase = open.span.add_phases();
    phase->set_phase(open.current->first);
    set_span(phase->mutable_span(), open.current->second, t);
  }
  set_span(open.span.mutable_span(), open.start, t);
  *record_.add_interventions() = std::move(open.span);
  open_intervention_.reset();
}

std::expected<v0::Sidecar, SidecarError> SidecarBuilder::finish(
    std::string_view robot_description_digest) && {
  if (!start_) {
    return std::unexpected(
        SidecarError::InvalidRecord{"SidecarBuilder::finish called before open_bounds"});
  }
  // A t_end_ns of 0 marks a span that was still open when the record was
  // written.
  for (auto& [start, claim] : open_claims_) {
    v0::ClaimSpan* span = record_.add_claims();
    set_span(span->mutable_span(), start, 0);
    *span->mutable_claim() = std::move(claim);
  }
  open_claims_.clear();
  close_lease(0);
  close_provenance(0);
  if (open_intervention_) {
    // Every still-open piece ends at 0, the phase as well as the span.
    close_intervention(0);
  }

  v0::Sidecar out = std::move(record_);
  out.set_sidecar_version(1);
  set_span(out.mutable_bounds(), start_->t_ns, end_ ? end_->t_ns : 0);
  out.set_t_start_unix_ns(start_->t_unix_ns);
  out.set_t_end_unix_ns(end_ ? end_->t_unix_ns : 0);
  out.set_outcome(outcome_);
  out.set_outcome_detail(std::move(outcome_detail_));
  out.set_born_claimed(born_claimed_);
  if (retake_) *out.mutable_retake() = std::move(*retake_);
  out.set_metrics_class(born_claimed_ ? v0::METRICS_CLASS_BORN_CLAIMED
                                      : v0::METRICS_CLASS_STANDARD);
  out.set_reset_unverified(reset_unverified_);
  out.set_post_reset_declared(post_reset_declared_);
  out.set_post_reset_failed(post_reset_failed_);
  out.set_robot_description_digest(std::string(robot_description_digest));
  if (post_reset_result_) *out.mutable_post_reset_result() = std::move(*post_reset_result_);
  if (post_reset_start_) {
    set_span(out.mutable_post_reset_bounds(), *post_reset_start_, post_reset_end_.value_or(0));
  }
  return out;
}

v0::ProvenanceTag tag_for_claim(const v0::Claim& claim) {
  v0::ProvenanceTag tag;
  switch (claim.has_actor() ? claim.actor().kind() : v0::ACTOR_KIND_UNSPECIFIED) {
    case v0::ACTOR_KIND_TELEOPERATOR:
      tag.set_kind(v0::PROVENANCE_KIND_TELEOP);
      break;
    case v0::ACTOR_KIND_AGENT:
      tag.set_kind(v0::PROVENANCE_KIND_AGENT);
      break;
    case v0::ACTOR_KIND_POLICY:
      tag.set_kind(v0::PROVENANCE_KIND_POLICY);
      break;
    default:
      tag.set_kind(v0::PROVENANCE_KIND_CUSTOM);
      tag.set_custom_name(claim.source_name());
      break;
  }
  if (claim.has_actor()) *tag.mutable_actor() = claim.actor();
  tag.set_bypass_approval(claim.self_initiated());
  return tag;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string robot_description_digest(const v0::RobotDescription& description) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Map fields otherwise encode in hash order, which differs between runs.
    coded.SetSerializationDeterministic(true);
    description.SerializeToCodedStream(&coded);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t hash = fnv1a64(bytes);
  std::string digest = "fnv1a:0000000000000000";
  for (std::size_t i = digest.size(); i-- > 6;) {
    digest[i] = kHex[hash & 0xf];
    hash >>= 4;
  }
  return digest;
}

}  // namespace ostrel::sidecar
