// PlaneSink: where the reducer's outgoing control-plane messages go.
//
// The reducer sends episode events, directive acks and proprioception
// updates; it never waits for them. Sessions with a control plane hand it a
// ClientPlaneSink over their ControlPlaneClient; tests hand it a recording
// fake (testing/fake_plane.h). A session without a control plane has none.
//
// Thread safety: send() may be called from any thread and must never block.
#ifndef OSTREL_RUNTIME_PLANE_SINK_H_
#define OSTREL_RUNTIME_PLANE_SINK_H_

#include <memory>
#include <utility>

#include "ostrel/controlplane/client.h"
#include "ostrel/controlplane/transport.h"

namespace ostrel::runtime {

class PlaneSink {
 public:
  virtual ~PlaneSink() = default;
  // Queues the message; failures are dropped.
  virtual void send(controlplane::ClientMsg msg) = 0;
};

// The control-plane client as a sink. The client is shared with the plane
// pump and the camera uplink; the last holder stops it.
class ClientPlaneSink final : public PlaneSink {
 public:
  explicit ClientPlaneSink(std::shared_ptr<controlplane::ControlPlaneClient> client) : client_(std::move(client)) {}

  void send(controlplane::ClientMsg msg) override { client_->send(std::move(msg)); }

  const std::shared_ptr<controlplane::ControlPlaneClient>& client() const { return client_; }

 private:
  std::shared_ptr<controlplane::ControlPlaneClient> client_;
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_PLANE_SINK_H_
