// ControlPlaneClient: the session's connection to the control plane.
//
// One thread, "ostrel-controlplane", owns the connection. It connects
// through a ControlTransport, sends the configured register request first on
// every new connection, replays what was buffered while offline, forwards
// outgoing messages (dropping the feature-gated ones the connection did not
// accept), hands every incoming message and every failed connection attempt
// to the runtime as a PlaneEvent, and reconnects on a fixed backoff schedule
// (1 s, 4 s, 16 s, then 16 s for ever). While it waits it drains outgoing messages into an OfflineBuffer;
// the live-only kinds (is_offline_droppable) are discarded instead.
//
// Ordering: live messages go out in send() order; after a reconnection the
// buffered ones go out before anything newer. Messages already handed to a
// connection that then dies may be lost: the protocol does not acknowledge
// them.
//
// Thread safety: send() may be called from any number of threads at once and
// never blocks. recv_event_timeout() may be called from several threads;
// they are served one at a time. Destroying the client stops its thread and
// waits for it (at most the remainder of a connect, bounded by the
// transport's set-up limit, or one 5 ms backoff step); the runtime shares
// the client and the last holder destroys it.
#ifndef OSTREL_CONTROLPLANE_CLIENT_H_
#define OSTREL_CONTROLPLANE_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/controlplane/transport.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/ingest/doorbell.h"
#include "ostrel/types/mutex.h"

namespace ostrel::controlplane {

struct ClientConfig {
  // Sent unchanged as the first message of every connection.
  v0::RegisterRequest register_request;
  // Wait before connection attempt k+1 after failure k, in nanoseconds.
  std::vector<std::int64_t> backoff_ns;
  // The wait once the schedule is exhausted.
  std::int64_t backoff_cap_ns = 0;
  // Capacity of the offline buffer, in messages.
  std::size_t buffer_capacity = 0;

  // Backoff 1 s, 4 s, 16 s, cap 16 s, 4096 messages.
  static ClientConfig create(v0::RegisterRequest register_request);
};

// How the client thread waits out a backoff. The default is the monotonic
// clock; tests pass a virtual one (ostrel/testing/fake_transport.h). Called from the
// client thread only. A connected client does not sleep: it waits for its
// outgoing queue, the connection or the stop flag, whichever comes first.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_ns(std::int64_t ns) = 0;
};

// The flag a message needs in the connection's accepted list before it may
// be sent, or none: "ostrel.v0.plane.acks" for a directive acknowledgement,
// "ostrel.v0.obs.stills" for a still frame, "ostrel.v0.parts" for
// proprioception of a named part.
std::optional<std::string_view> required_flag(const ClientMsg& msg);

class ControlPlaneClient {
 public:
  // Starts "ostrel-controlplane". `sleeper` null means the real clock;
  // otherwise it must outlive the client. If the thread cannot be started,
  // the process stops with "spawn control-plane client".
  static std::unique_ptr<ControlPlaneClient> spawn(std::shared_ptr<ControlTransport> transport,
                                                   ClientConfig config, Sleeper* sleeper = nullptr);

  ControlPlaneClient(const ControlPlaneClient&) = delete;
  ControlPlaneClient& operator=(const ControlPlaneClient&) = delete;
  // Sets the stop flag and joins the thread. A connected client first
  // forwards every message already queued.
  ~ControlPlaneClient();

  // Queues `msg` for the connection (or the offline buffer). Never blocks;
  // after the thread has ended the message is silently discarded.
  void send(ClientMsg msg) const;

  // The next event, waiting at most `timeout`; none on time-out or once the
  // thread has ended and every event was taken.
  std::optional<PlaneEvent> recv_event_timeout(std::chrono::nanoseconds timeout);
  // From now on every event, and the client thread's end, ring `bell`
  // (ingest::Receiver::ring_on_send): for a reader that sleeps on more than
  // the events.
  void ring_on_event(std::shared_ptr<ingest::Doorbell> bell);

 private:
  ControlPlaneClient(ingest::Sender<ClientMsg> outgoing, ingest::Receiver<PlaneEvent> events);

  ingest::Sender<ClientMsg> outgoing_;
  types::Mutex events_mu_;
  ingest::Receiver<PlaneEvent> events_ GUARDED_BY(events_mu_);
  // Written by the destructor, read by the client thread between steps.
  // Stored with release, loaded with acquire; nothing else is published
  // through it, the order only keeps the pairing obvious.
  std::atomic<bool> stop_{false};
  // Rung by both of the connected loop's channels and by the destructor
  // after it sets stop_.
  std::shared_ptr<ingest::Doorbell> bell_ = std::make_shared<ingest::Doorbell>();
  std::thread thread_;
};

}  // namespace ostrel::controlplane

#endif  // OSTREL_CONTROLPLANE_CLIENT_H_
