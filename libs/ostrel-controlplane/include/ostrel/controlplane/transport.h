// The vocabulary between the control-plane client and its transports.
//
// ClientMsg is one outgoing protocol message (which RPC carries it is the
// transport's business), ServerMsg one incoming message, PlaneEvent what the
// client hands the session runtime, and ControlTransport the one operation a
// transport offers: connect.
//
// ControlConn is one established connection as the client thread sees it: a
// sender of ClientMsg and a receiver of ServerMsg. The transport ends the
// connection by dropping its ServerMsg sender (the client then sees the
// channel closed, "connection lost"); the client ends it by dropping the
// ControlConn.
//
// Thread safety: the message types are plain values. A ControlTransport's
// connect() may be called from any thread; ControlConn belongs to one thread.
#ifndef OSTREL_CONTROLPLANE_TRANSPORT_H_
#define OSTREL_CONTROLPLANE_TRANSPORT_H_

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostrel/ingest/channel.h"
#include "ostrel/types/error_value.h"
#include "ostrel/v0/services.pb.h"

namespace ostrel::controlplane {

// Outgoing message kinds, in the order of the ClientMsg alternatives:
// Register, Negotiate, Observation, GateActions, Heartbeat, ClaimEpisode,
// HandoffLease, RequestReset. The protocol types are all distinct, so a
// protocol message converts to its ClientMsg implicitly.
using ClientMsg = std::variant<v0::RegisterRequest, v0::NegotiateRequest, v0::ObservationUpdate,
                               v0::GateClientMessage, v0::HeartbeatPing, v0::ClaimEpisodeRequest,
                               v0::HandoffLeaseRequest, v0::ResetRequest>;

// Incoming message kinds, in this order: Registered, Negotiated,
// GateActions, Heartbeat, ClaimEpisode, HandoffLease, RequestReset (one
// ResetProgress of the server-streaming call).
using ServerMsg = std::variant<v0::RegisterResponse, v0::NegotiateResponse, v0::GateServerMessage,
                               v0::HeartbeatAck, v0::ClaimEpisodeResponse, v0::HandoffLeaseResponse,
                               v0::ResetProgress>;

// PlaneEvent alternatives.
// A transport connection was established; the register request follows.
struct Connected {};
// The register response of the current connection arrived.
struct Registered {
  v0::RegisterResponse response;
};
// Any other server message, unchanged, in arrival order.
struct Server {
  ServerMsg msg;
};
// An established connection ended.
struct Disconnected {};
// `count` messages were evicted from the offline buffer during one backoff
// wait.
struct Dropped {
  std::uint64_t count = 0;
};

// Why a connection could not be made (or why it ended). A small value: one
// alternative per kind of failure, each carrying its arguments. message()
// writes the fixed display text; the cause arguments come from the gRPC stack
// and are diagnostics only. The client hands a failed attempt's error to the
// runtime (ConnectFailed), which tells the integrator.
class PlaneError : public types::ErrorValue<PlaneError> {
 public:
  // "invalid bearer token: {}"
  struct InvalidBearerToken {
    std::string cause;
    bool operator==(const InvalidBearerToken&) const = default;
  };
  // "invalid endpoint {:?}: {}" (the URL, the cause)
  struct InvalidEndpoint {
    std::string url;
    std::string cause;
    bool operator==(const InvalidEndpoint&) const = default;
  };
  // "tls config: {}"
  struct TlsConfig {
    std::string cause;
    bool operator==(const TlsConfig&) const = default;
  };
  // "connect: {}"
  struct Connect {
    std::string cause;
    bool operator==(const Connect&) const = default;
  };
  // "GateActions open: {}"
  struct GateActionsOpen {
    std::string cause;
    bool operator==(const GateActionsOpen&) const = default;
  };
  // "Heartbeat open: {}"
  struct HeartbeatOpen {
    std::string cause;
    bool operator==(const HeartbeatOpen&) const = default;
  };
  // "connection setup timed out after {:?}", the limit as debug_duration
  // writes it (e.g. "5s")
  struct SetupTimedOut {
    std::int64_t limit_ns = 0;
    bool operator==(const SetupTimedOut&) const = default;
  };
  // "grpc worker exited before signalling readiness"
  struct WorkerExited {
    bool operator==(const WorkerExited&) const = default;
  };
  // "connection lost"
  struct ConnectionLost {
    bool operator==(const ConnectionLost&) const = default;
  };

  using Variant = std::variant<InvalidBearerToken, InvalidEndpoint, TlsConfig, Connect, GateActionsOpen,
                               HeartbeatOpen, SetupTimedOut, WorkerExited, ConnectionLost>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  PlaneError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  static PlaneError invalid_bearer_token(std::string cause) { return InvalidBearerToken{std::move(cause)}; }
  static PlaneError invalid_endpoint(std::string url, std::string cause) {
    return InvalidEndpoint{std::move(url), std::move(cause)};
  }
  static PlaneError tls_config(std::string cause) { return TlsConfig{std::move(cause)}; }
  static PlaneError connect(std::string cause) { return Connect{std::move(cause)}; }
  static PlaneError gate_actions_open(std::string cause) { return GateActionsOpen{std::move(cause)}; }
  static PlaneError heartbeat_open(std::string cause) { return HeartbeatOpen{std::move(cause)}; }
  static PlaneError setup_timed_out(std::int64_t limit_ns) { return SetupTimedOut{limit_ns}; }
  static PlaneError worker_exited() { return WorkerExited{}; }
  static PlaneError connection_lost() { return ConnectionLost{}; }

  // The display text, e.g. "connection setup timed out after 5s".
  std::string message() const;

  bool operator==(const PlaneError&) const = default;

 private:
  friend class types::ErrorValue<PlaneError>;

  Variant v_;
};

// Writes message().
std::ostream& operator<<(std::ostream& os, const PlaneError& e);

// A connection attempt failed, for `error`; the client backs off and tries
// again.
struct ConnectFailed {
  PlaneError error;
};

using PlaneEvent = std::variant<Connected, Registered, Server, Disconnected, Dropped, ConnectFailed>;

// What a transport keeps alive for one connection besides its channels (its
// threads, for instance). Destroyed after the channel ends are dropped, so a
// destructor may wait for the connection's threads to finish.
class ConnResources {
 public:
  virtual ~ConnResources() = default;
};

// One established connection. Members are destroyed in reverse order: the
// channel ends first, then the transport's resources.
struct ControlConn {
  std::unique_ptr<ConnResources> resources;  // may be null
  ingest::Sender<ClientMsg> tx;
  ingest::Receiver<ServerMsg> rx;
};

// A way to reach the control plane. Shared by the session builder and the
// client thread (hence held by shared_ptr); implementations must allow
// connect() from any thread.
class ControlTransport {
 public:
  virtual ~ControlTransport() = default;
  // Blocks until a new connection is ready or has failed. Bounded by the
  // transport's own set-up limit.
  virtual std::expected<ControlConn, PlaneError> connect() = 0;
};

// "{:?}" of a duration: whole seconds as "5s", otherwise seconds with their
// fraction and no trailing zeros ("1.5s", "0.001s").
std::string debug_duration(std::int64_t ns);

}  // namespace ostrel::controlplane

#endif  // OSTREL_CONTROLPLANE_TRANSPORT_H_
