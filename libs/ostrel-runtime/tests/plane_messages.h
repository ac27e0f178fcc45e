// Control-plane directives and chunks for the plane pump's tests, built the
// way a plane would send them.
#ifndef OSTREL_RUNTIME_TESTS_PLANE_MESSAGES_H_
#define OSTREL_RUNTIME_TESTS_PLANE_MESSAGES_H_

#include <optional>
#include <string>
#include <utility>

#include "ostrel/v0/services.pb.h"

namespace ostrel::runtime::testing {

// A claim of source "teleop" by actor "op-7" ("Op Seven") of `actor_kind`.
inline v0::Claim claim_pb(const char* id, int actor_kind = v0::ACTOR_KIND_TELEOPERATOR) {
  v0::Claim claim;
  claim.set_claim_id(id);
  claim.set_source_name("teleop");
  claim.mutable_actor()->set_kind(static_cast<v0::ActorKind>(actor_kind));
  claim.mutable_actor()->set_id("op-7");
  claim.mutable_actor()->set_display_name("Op Seven");
  return claim;
}

// `kind` is a CLAIM_DIRECTIVE_KIND_* number (any number, for garbage).
inline v0::GateServerMessage claim_directive(int kind, std::optional<v0::Claim> claim,
                                             std::optional<std::string> id = std::nullopt) {
  v0::GateServerMessage msg;
  v0::ClaimDirective* d = msg.mutable_claim();
  d->set_kind(static_cast<v0::ClaimDirectiveKind>(kind));
  if (claim) *d->mutable_claim() = *claim;
  if (id) d->set_directive_id(*id);
  return msg;
}

inline v0::GateServerMessage chunk_msg(v0::ActionChunk chunk) {
  v0::GateServerMessage msg;
  *msg.mutable_intervention_chunk() = std::move(chunk);
  return msg;
}

}  // namespace ostrel::runtime::testing

#endif  // OSTREL_RUNTIME_TESTS_PLANE_MESSAGES_H_
