// Actors and per-action provenance: who a remote or local actor is, and the
// origin tag every dispatched or recorded action carries (written at gate
// time, never inferred afterwards).
//
// ActorRef is immutable once built and shared by reference count (SharedActor)
// between the claim that holds it, the tags that cite it and the events that
// report it. Provenance and ProvenanceTag are small values.
//
// Conversions from the protocol borrow the message and either build the whole
// value or return a TypesError; to_pb() cannot fail.
//
// Thread safety: immutable values; copy freely across threads.
#ifndef OSTREL_TYPES_PROVENANCE_H_
#define OSTREL_TYPES_PROVENANCE_H_

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/types/error.h"
#include "ostrel/types/shared_str.h"
#include "ostrel/v0/control.pb.h"
#include "ostrel/v0/descriptors.pb.h"

namespace ostrel::types {

// Protocol ACTOR_KIND_* minus one; UNSPECIFIED has no domain value.
enum class ActorKind : std::uint8_t { Teleoperator, SiteOperator, Agent, Policy, System, Custom };

// nullopt unless 1 <= value <= 6.
std::optional<ActorKind> actor_kind_from_pb(std::int32_t value);
v0::ActorKind to_pb(ActorKind kind);

struct ActorRef {
  std::string id;
  std::string display_name;
  ActorKind kind = ActorKind::Teleoperator;

  // kind must be 1..6, else InvalidEnum(value, "ActorKind").
  static std::expected<ActorRef, TypesError> from_pb(const v0::ActorRef& pb);
  v0::ActorRef to_pb() const;

  bool operator==(const ActorRef&) const = default;
};

using SharedActor = std::shared_ptr<const ActorRef>;

// Where an action came from. Closed: Policy, Teleop, Agent, Custom(name).
class Provenance {
 public:
  enum class Kind : std::uint8_t { Policy, Teleop, Agent, Custom };

  Provenance() = default;  // Policy
  static Provenance policy() { return Provenance(Kind::Policy, {}); }
  static Provenance teleop() { return Provenance(Kind::Teleop, {}); }
  static Provenance agent() { return Provenance(Kind::Agent, {}); }
  // The caller keeps the name non-empty when it matters (the protocol
  // conversion guarantees it).
  static Provenance custom(SharedStr name) { return Provenance(Kind::Custom, std::move(name)); }

  // The provenance of a claim's actions: Teleoperator -> Teleop,
  // Agent -> Agent, Policy -> Policy; SiteOperator, System and Custom ->
  // Custom(source_name).
  static Provenance for_claim(ActorKind actor_kind, SharedStr source_name);

  Kind kind() const { return kind_; }
  // Empty unless kind() == Custom.
  const SharedStr& custom_name() const { return custom_name_; }
  v0::ProvenanceKind pb_kind() const;

  // "policy", "teleop", "agent" or "custom:<name>".
  std::string display() const;

  bool operator==(const Provenance&) const = default;

 private:
  Provenance(Kind kind, SharedStr name) : kind_(kind), custom_name_(std::move(name)) {}

  Kind kind_ = Kind::Policy;
  SharedStr custom_name_;
};

// Writes display().
std::ostream& operator<<(std::ostream& os, const Provenance& p);

struct ProvenanceTag {
  Provenance provenance;
  SharedActor actor;  // null when the tag names no actor
  bool bypass_approval = false;

  // In order: kind (CUSTOM needs a non-empty custom_name, else
  // MissingField("ProvenanceTag.custom_name"); 0 or unknown kinds are
  // InvalidEnum(value, "ProvenanceKind")), then the actor when present, then
  // bypass_approval. A custom_name on a non-CUSTOM tag is ignored.
  static std::expected<ProvenanceTag, TypesError> from_pb(const v0::ProvenanceTag& pb);
  v0::ProvenanceTag to_pb() const;

  // The tag of an engaged claim: provenance for_claim(actor kind, source
  // name), the claim's actor, and bypass_approval = self_initiated (a local
  // clutch engagement is its own authorization; a remote grant is not).
  // A claim always has an actor; a null one yields the Policy provenance.
  static ProvenanceTag of_claim(SharedActor actor, SharedStr source_name, bool self_initiated);

  // Actors compare by value, not by pointer.
  friend bool operator==(const ProvenanceTag& a, const ProvenanceTag& b);
};

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_PROVENANCE_H_
