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
#include <memory>
#include <string>
#include <variant>

#include "ostrel/ingest/channel.h"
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

// Why a connection could not be made (or why it ended). message() writes the
// fixed text; the detail arguments come from the gRPC stack and are
// diagnostics only. The client hands a failed attempt's error to the runtime
// (ConnectFailed), which tells the integrator.
class PlaneError {
 public:
  enum class Kind {
    InvalidBearerToken,  // "invalid bearer token: {}"
    InvalidEndpoint,     // "invalid endpoint {:?}: {}" (the URL, the cause)
    TlsConfig,           // "tls config: {}"
    Connect,             // "connect: {}"
    GateActionsOpen,     // "GateActions open: {}"
    HeartbeatOpen,       // "Heartbeat open: {}"
    SetupTimedOut,       // "connection setup timed out after {:?}" (e.g. "5s")
    WorkerExited,        // "grpc worker exited before signalling readiness"
    ConnectionLost,      // "connection lost"
  };

  static PlaneError invalid_bearer_token(std::string cause) { return {Kind::InvalidBearerToken, {}, std::move(cause)}; }
  static PlaneError invalid_endpoint(std::string url, std::string cause) {
    return {Kind::InvalidEndpoint, std::move(url), std::move(cause)};
  }
  static PlaneError tls_config(std::string cause) { return {Kind::TlsConfig, {}, std::move(cause)}; }
  static PlaneError connect(std::string cause) { return {Kind::Connect, {}, std::move(cause)}; }
  static PlaneError gate_actions_open(std::string cause) { return {Kind::GateActionsOpen, {}, std::move(cause)}; }
  static PlaneError heartbeat_open(std::string cause) { return {Kind::HeartbeatOpen, {}, std::move(cause)}; }
  static PlaneError setup_timed_out(std::int64_t limit_ns) {
    return {Kind::SetupTimedOut, {}, {}, limit_ns};
  }
  static PlaneError worker_exited() { return {Kind::WorkerExited, {}, {}}; }
  static PlaneError connection_lost() { return {Kind::ConnectionLost, {}, {}}; }

  Kind kind() const { return kind_; }
  // The URL of InvalidEndpoint; empty otherwise.
  const std::string& url() const { return url_; }
  // The cause argument; empty for the kinds without one.
  const std::string& cause() const { return cause_; }
  // The limit of SetupTimedOut, in nanoseconds; 0 otherwise.
  std::int64_t limit_ns() const { return limit_ns_; }

  std::string message() const;

  bool operator==(const PlaneError&) const = default;

 private:
  PlaneError(Kind kind, std::string url, std::string cause, std::int64_t limit_ns = 0)
      : kind_(kind), url_(std::move(url)), cause_(std::move(cause)), limit_ns_(limit_ns) {}

  Kind kind_;
  std::string url_;
  std::string cause_;
  std::int64_t limit_ns_;
};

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
