// The plane pump: what the control plane sends, turned into the session's
// inputs.
//
// "ostrel-plane-pump" reads the control-plane client's events. Connection
// changes become PlaneReconnected / PlaneDisconnected inputs and set the
// mirror's accepted-feature flags (stills, parts); every server message
// becomes zero or more inputs for the reducer, those of one directive
// sharing one acknowledgement group when the connection accepted
// "ostrel.v0.plane.acks" and the directive carries an id; intervention
// chunks go, step by step, into the gate's stream intake through
// ChunkIntake. A message that cannot be turned into inputs (a claim
// directive without a claim, an unknown kind, ...) produces neither inputs
// nor an acknowledgement. Plane-requested verbs are never executed.
//
// While the session cannot reach the control plane (a connection attempt
// failed, or a connection ended before its register answer), the pump warns
// once through the runtime log with the reason; when a connection registers
// after such a warning, it says so at info level.
//
// Between events the pump sleeps on a doorbell rung by the client's event
// channel and by the mirror's shutdown, so it acts on each event at once and
// ends as soon as the session shuts down.
//
// Ownership: the pump owns its connection flags and its id generator; it
// shares the client, the mirror, the chunk intake and the stream-intake
// producer with the session (the client's last holder stops it).
// Thread safety: one thread at a time (its own). It takes the chunk intake's
// lock and, inside it, the stream-intake producer's (the one nesting of
// runtime locks), and the mirror's for single writes; never two others.
#ifndef OSTREL_RUNTIME_PLANE_PUMP_H_
#define OSTREL_RUNTIME_PLANE_PUMP_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ostrel/controlplane/client.h"
#include "ostrel/controlplane/transport.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/runtime/ack.h"
#include "ostrel/runtime/error.h"
#include "ostrel/runtime/intake.h"
#include "ostrel/runtime/mirror.h"
#include "ostrel/types/ids.h"
#include "ostrel/types/space.h"
#include "ostrel/types/time.h"

namespace ostrel::runtime {

// What the plane pump works with.
struct PlanePumpParts {
  std::shared_ptr<const types::Clock> clock;
  std::shared_ptr<Mirror> mirror;
  // Null only in tests that call forward_server_msg / handle directly.
  std::shared_ptr<controlplane::ControlPlaneClient> client;
  ingest::Sender<Injected> inputs;
  std::shared_ptr<ChunkIntake> chunk_intake;
  std::shared_ptr<StreamIntakeProducer> stream_intake;
  types::ActionSpace space;
  // Seeds the retake successors' ids; none seeds from the operating system.
  std::optional<std::uint64_t> id_seed;
};

class PlanePump {
 public:
  explicit PlanePump(PlanePumpParts parts);

  // One turn, never waiting: shutdown check, at most one event. Nothing when
  // the mirror shows shutdown; otherwise whether an event was handled.
  std::optional<bool> turn();
  // Turns until shutdown, sleeping between events.
  void run();

  // Applies one client event stamped `now_ns`.
  void handle(const controlplane::PlaneEvent& event, std::int64_t now_ns);

  // Injects the inputs of one server message, every one stamped `now_ns`;
  // with `acks_enabled`, a directive with an id gets its acknowledgement
  // group.
  void forward_server_msg(const controlplane::ServerMsg& msg, std::int64_t now_ns, bool acks_enabled);

  // The pump's view of the connection.
  bool connected() const { return connected_; }
  bool acks_enabled() const { return acks_enabled_; }

 private:
  void forward_gate(const v0::GateServerMessage& msg, std::int64_t now_ns, bool acks_enabled);
  void send(fsm::SessionInput input, const std::shared_ptr<AckGroup>& group) const;
  // The offline warning, unless one was given since the last registration.
  void warn_offline(const std::string& reason);

  PlanePumpParts p_;
  types::UuidMaker ids_;
  bool connected_ = false;
  bool acks_enabled_ = false;
  bool registered_ = false;      // the current connection's register answer came
  bool offline_warned_ = false;  // since the last registration
};

// Starts "ostrel-plane-pump" running pump.run(). Fatal("spawn plane pump")
// when the operating system refuses the thread.
std::expected<std::thread, RuntimeError> spawn_plane_pump(PlanePump pump);

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_PLANE_PUMP_H_
