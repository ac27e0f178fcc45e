// ActiveClaim: the one claim a session may hold.
//
// A claim assigns the running episode to one actor (a teleoperator, an agent,
// a local clutch). Claim inputs carry the same four fields.
//
// Thread safety: a plain value; the actor is shared immutable.
#ifndef OSTREL_FSM_CLAIM_H_
#define OSTREL_FSM_CLAIM_H_

#include "ostrel/types/ids.h"
#include "ostrel/types/provenance.h"
#include "ostrel/types/shared_str.h"

namespace ostrel::fsm {

struct ActiveClaim {
  types::SharedStr source_name{};  // the registered intervention source, e.g. "teleop"
  types::ClaimId claim_id{};
  types::SharedActor actor{};  // never null
  bool self_initiated = false;

  // The tag the gate attaches to this claim's actions: for_claim(actor kind,
  // source name), this actor, bypass_approval = self_initiated.
  types::ProvenanceTag provenance() const;
};

}  // namespace ostrel::fsm

#endif  // OSTREL_FSM_CLAIM_H_
