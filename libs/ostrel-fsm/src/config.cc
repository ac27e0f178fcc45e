#include "ostrel/fsm/config.h"

#include <utility>

namespace ostrel::fsm {

SessionConfig SessionConfig::minimal(types::SharedStr client_id, HandoffKind handoff, std::int64_t handoff_param,
                                     v0::LeaseEnforcement lease_enforcement) {
  SessionConfig c;
  c.handoff = HandoffPolicy{handoff, handoff_param};
  c.clutch_source_name = "custom";
  c.session_id = "session-1";
  c.robot_id = "robot-1";
  c.cell_id = "cell-1";
  c.client_id = std::move(client_id);
  c.partition_grace_ns = 2'000'000'000;
  c.settle_timeout_ns = 10'000'000'000;
  c.recovery_factor = 0.8;
  c.demote_after = 1;
  c.recover_after = 3;
  c.lease_enforcement = lease_enforcement;
  c.contains_delta = false;
  c.clutch_actor_kind = ActorKind::SiteOperator;
  return c;
}

}  // namespace ostrel::fsm
