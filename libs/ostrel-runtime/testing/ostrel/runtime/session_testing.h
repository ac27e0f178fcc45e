// SessionTesting: what tests do to a session that the integrator's API does
// not offer. They inject state-machine inputs straight into the reducer,
// play the control plane's claim and reset-window directives and its
// intervention chunks without a plane, and reach the far end of a loopback
// media plane.
//
// Only the targets that drive sessions for tests see this header, through
// ostrel-runtime-testing: the runtime's suites, ostrel-testing (and so the
// fixtures, fuzz targets and benchmarks) and the Python binding's test hooks.
//
// Thread safety: as Session's own calls; any thread, any number at once.
// Like every injection, these are dropped once the session shut down.
#ifndef OSTREL_RUNTIME_SESSION_TESTING_H_
#define OSTREL_RUNTIME_SESSION_TESTING_H_

#include <optional>

#include "ostrel/fsm/enums.h"
#include "ostrel/fsm/machine.h"
#include "ostrel/media/loopback.h"
#include "ostrel/runtime/session.h"
#include "ostrel/types/ids.h"
#include "ostrel/types/provenance.h"
#include "ostrel/types/shared_str.h"
#include "ostrel/v0/control.pb.h"

namespace ostrel::runtime {

class SessionTesting {
 public:
  SessionTesting() = delete;

  // Sends one input to the reducer without an acknowledgement group.
  static void inject(const Session& session, fsm::SessionInput input);

  // The shortcuts below each stamp now.
  // ClaimGranted (actor of `kind`, no id or name, not self-initiated), then
  // Engage.
  static void grant_and_engage(const Session& session, types::ClaimId claim, types::SharedStr source_name,
                               types::ActorKind kind);
  static void release_claim(const Session& session, types::ClaimId claim);
  // ClaimGranted as above, then ResetWindowEngage.
  static void reset_window_engage(const Session& session, types::ClaimId claim, types::SharedStr source_name,
                                  types::ActorKind kind);
  static void reset_window_complete(const Session& session, types::ClaimId claim, bool ok,
                                    fsm::Verification verification);
  // While a claim is held: the chunk's steps go into the gate's intervention
  // intake (per-action parts ignored when the robot declares none);
  // otherwise the chunk is dropped.
  static void push_intervention_chunk(const Session& session, const v0::ActionChunk& chunk);

  // The far end of the session's loopback media plane
  // (SessionBuilder::loopback_media); none for any other session. Copies
  // share the plane.
  static std::optional<media::LoopbackFarEnd> loopback(const Session& session);
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_SESSION_TESTING_H_
