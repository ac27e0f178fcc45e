#include "ostrel/types/provenance.h"

#include <ostream>
#include <utility>

namespace ostrel::types {

std::optional<ActorKind> actor_kind_from_pb(std::int32_t value) {
  if (value < 1 || value > 6) return std::nullopt;
  return static_cast<ActorKind>(value - 1);
}

v0::ActorKind to_pb(ActorKind kind) { return static_cast<v0::ActorKind>(static_cast<int>(kind) + 1); }

std::expected<ActorRef, TypesError> ActorRef::from_pb(const v0::ActorRef& pb) {
  const auto kind = actor_kind_from_pb(pb.kind());
  if (!kind) return std::unexpected(TypesError::invalid_enum(pb.kind(), "ActorKind"));
  return ActorRef{pb.id(), pb.display_name(), *kind};
}

v0::ActorRef ActorRef::to_pb() const {
  v0::ActorRef pb;
  pb.set_kind(types::to_pb(kind));
  pb.set_id(id);
  pb.set_display_name(display_name);
  return pb;
}

Provenance Provenance::for_claim(ActorKind actor_kind, SharedStr source_name) {
  switch (actor_kind) {
    case ActorKind::Teleoperator: return teleop();
    case ActorKind::Agent: return agent();
    case ActorKind::Policy: return policy();
    case ActorKind::SiteOperator:
    case ActorKind::System:
    case ActorKind::Custom: break;
  }
  return custom(std::move(source_name));
}

v0::ProvenanceKind Provenance::pb_kind() const {
  return static_cast<v0::ProvenanceKind>(static_cast<int>(kind_) + 1);
}

std::string Provenance::display() const {
  switch (kind_) {
    case Kind::Policy: return "policy";
    case Kind::Teleop: return "teleop";
    case Kind::Agent: return "agent";
    case Kind::Custom: break;
  }
  return "custom:" + custom_name_.str();
}

std::ostream& operator<<(std::ostream& os, const Provenance& p) { return os << p.display(); }

std::expected<ProvenanceTag, TypesError> ProvenanceTag::from_pb(const v0::ProvenanceTag& pb) {
  ProvenanceTag tag;
  switch (pb.kind()) {
    case v0::PROVENANCE_KIND_POLICY: tag.provenance = Provenance::policy(); break;
    case v0::PROVENANCE_KIND_TELEOP: tag.provenance = Provenance::teleop(); break;
    case v0::PROVENANCE_KIND_AGENT: tag.provenance = Provenance::agent(); break;
    case v0::PROVENANCE_KIND_CUSTOM:
      if (pb.custom_name().empty()) {
        return std::unexpected(TypesError::missing_field("ProvenanceTag.custom_name"));
      }
      tag.provenance = Provenance::custom(SharedStr(pb.custom_name()));
      break;
    default: return std::unexpected(TypesError::invalid_enum(pb.kind(), "ProvenanceKind"));
  }
  if (pb.has_actor()) {
    auto actor = ActorRef::from_pb(pb.actor());
    if (!actor) return std::unexpected(std::move(actor.error()));
    tag.actor = std::make_shared<const ActorRef>(std::move(*actor));
  }
  tag.bypass_approval = pb.bypass_approval();
  return tag;
}

v0::ProvenanceTag ProvenanceTag::to_pb() const {
  v0::ProvenanceTag pb;
  pb.set_kind(provenance.pb_kind());
  pb.set_custom_name(provenance.custom_name().str());
  if (actor) *pb.mutable_actor() = actor->to_pb();
  pb.set_bypass_approval(bypass_approval);
  return pb;
}

ProvenanceTag ProvenanceTag::of_claim(SharedActor actor, SharedStr source_name,
                                      bool self_initiated) {
  ProvenanceTag tag;
  if (actor) tag.provenance = Provenance::for_claim(actor->kind, std::move(source_name));
  tag.actor = std::move(actor);
  tag.bypass_approval = self_initiated;
  return tag;
}

bool operator==(const ProvenanceTag& a, const ProvenanceTag& b) {
  const bool actors_equal = (a.actor == b.actor) || (a.actor && b.actor && *a.actor == *b.actor);
  return a.provenance == b.provenance && actors_equal && a.bypass_approval == b.bypass_approval;
}

}  // namespace ostrel::types
