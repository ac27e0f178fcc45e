// Grants: the permissions the integrator extends, and the vocabulary of
// verbs and canonical space kinds they are stated in.
//
// Domain enums are zero-based: the protocol value minus one. The protocol's
// UNSPECIFIED has no domain value; *_from_pb returns nullopt for it and for
// every other number outside the enum.
//
// Thread safety: plain values.
#ifndef OSTREL_TYPES_GRANTS_H_
#define OSTREL_TYPES_GRANTS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ostrel/types/error.h"
#include "ostrel/v0/descriptors.pb.h"

namespace ostrel::types {

enum class Verb : std::uint8_t { Send = 0, Hold = 1, Resume = 2, Home = 3, Estop = 4 };

enum class SpaceKind : std::uint8_t {
  JointPosition = 0,
  JointVelocity = 1,
  EePoseDelta = 2,
  EePoseAbs = 3,
  BaseTwist = 4,
  Composite = 5,
  Opaque = 6,
};

std::optional<Verb> verb_from_pb(std::int32_t value);
v0::Verb to_pb(Verb verb);
std::optional<SpaceKind> space_kind_from_pb(std::int32_t value);
v0::SpaceKind to_pb(SpaceKind kind);

struct Grant {
  std::optional<std::int64_t> declared_latency_bound_ns;
  std::vector<SpaceKind> send_interfaces;  // declaration order
  bool hardware = false;
  Verb verb = Verb::Send;

  // In order: verb must be 1..5 (else InvalidEnum(value, "Verb")); each send
  // interface must be 1..7 (the first that is not: InvalidEnum(value,
  // "SpaceKind")). Send interfaces on a non-Send grant and an e-stop
  // declaration on a non-Estop grant are accepted as they are.
  static std::expected<Grant, TypesError> from_pb(const v0::Grant& pb);
  v0::Grant to_pb() const;

  bool operator==(const Grant&) const = default;
};

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_GRANTS_H_
