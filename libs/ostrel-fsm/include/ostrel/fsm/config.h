// SessionConfig: the immutable configuration every step() receives.
//
// It fixes the declared handoff policy, the declared grants (one grant-health
// entry each), the local client that holds the lease when nobody intervenes,
// the intervention and partition time-outs, and the grant-health hysteresis.
// The session builder makes it once with minimal() and then overwrites the
// identity and grant fields with the session's real values.
//
// Ownership: a value owned by the reducer; step() borrows it.
// Thread safety: immutable during a session; share freely once built.
#ifndef OSTREL_FSM_CONFIG_H_
#define OSTREL_FSM_CONFIG_H_

#include <cstdint>
#include <vector>

#include "ostrel/fsm/enums.h"
#include "ostrel/types/grants.h"
#include "ostrel/types/shared_str.h"
#include "ostrel/v0/descriptors.pb.h"

namespace ostrel::fsm {

// The declared HandoffPolicy arms, in protocol order.
enum class HandoffKind : std::uint8_t { Immediate, ChunkBoundary, HoldFirst };

struct HandoffPolicy {
  HandoffKind kind = HandoffKind::HoldFirst;
  // Immediate: blend_ns (shapes only the gate's cross-fade). ChunkBoundary:
  // max_wait_ns (a positive value bounds the wait, otherwise unbounded).
  // HoldFirst: unused.
  std::int64_t param = 0;

  bool operator==(const HandoffPolicy&) const = default;
};

struct SessionConfig {
  HandoffPolicy handoff{};
  std::vector<types::Grant> grants{};
  types::SharedStr clutch_source_name{};
  types::SharedStr session_id{};
  types::SharedStr robot_id{};
  types::SharedStr cell_id{};
  // Lease holder outside interventions; target of every hand-back.
  types::SharedStr client_id{};
  std::int64_t partition_grace_ns = 0;
  std::int64_t settle_timeout_ns = 0;
  // A grant is healthy again below recovery_factor x its declared bound.
  double recovery_factor = 0;
  std::uint32_t demote_after = 0;
  std::uint32_t recover_after = 0;
  v0::LeaseEnforcement lease_enforcement = v0::LEASE_ENFORCEMENT_UNSPECIFIED;
  // The action space contains a delta space: an Immediate engage holds first.
  bool contains_delta = false;
  ActorKind clutch_actor_kind = ActorKind::SiteOperator;

  // Handoff from the arguments, no grants, clutch source "custom", identities
  // "session-1" / "robot-1" / "cell-1", partition grace 2 s, settle timeout
  // 10 s, recovery factor 0.8, demote after 1, recover after 3, no delta
  // space, clutch claims by a SITE_OPERATOR.
  static SessionConfig minimal(types::SharedStr client_id, HandoffKind handoff, std::int64_t handoff_param,
                               v0::LeaseEnforcement lease_enforcement);
};

}  // namespace ostrel::fsm

#endif  // OSTREL_FSM_CONFIG_H_
