#include "ostrel/types/grants.h"

namespace ostrel::types {

std::optional<Verb> verb_from_pb(std::int32_t value) {
  if (value < 1 || value > 5) return std::nullopt;
  return static_cast<Verb>(value - 1);
}

v0::Verb to_pb(Verb verb) { return static_cast<v0::Verb>(static_cast<int>(verb) + 1); }

std::optional<SpaceKind> space_kind_from_pb(std::int32_t value) {
  if (value < 1 || value > 7) return std::nullopt;
  return static_cast<SpaceKind>(value - 1);
}

v0::SpaceKind to_pb(SpaceKind kind) { return static_cast<v0::SpaceKind>(static_cast<int>(kind) + 1); }

std::expected<Grant, TypesError> Grant::from_pb(const v0::Grant& pb) {
  const auto verb = verb_from_pb(pb.verb());
  if (!verb) return std::unexpected(TypesError::invalid_enum(pb.verb(), "Verb"));
  Grant grant;
  grant.verb = *verb;
  grant.send_interfaces.reserve(static_cast<std::size_t>(pb.send_interfaces_size()));
  for (const int raw : pb.send_interfaces()) {
    const auto kind = space_kind_from_pb(raw);
    if (!kind) return std::unexpected(TypesError::invalid_enum(raw, "SpaceKind"));
    grant.send_interfaces.push_back(*kind);
  }
  if (pb.has_declared_latency_bound_ns()) {
    grant.declared_latency_bound_ns = pb.declared_latency_bound_ns();
  }
  grant.hardware = pb.hardware();
  return grant;
}

v0::Grant Grant::to_pb() const {
  v0::Grant pb;
  pb.set_verb(types::to_pb(verb));
  for (const SpaceKind kind : send_interfaces) pb.add_send_interfaces(types::to_pb(kind));
  if (declared_latency_bound_ns) pb.set_declared_latency_bound_ns(*declared_latency_bound_ns);
  pb.set_hardware(hardware);
  return pb;
}

}  // namespace ostrel::types
