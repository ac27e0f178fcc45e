// GrpcTransport: ControlTransport over gRPC to the ostrel.v0.ControlPlane
// service.
//
// Each connect() makes one connection with a thread of its own, the worker
// "ostrel-controlplane-grpc", which drives every call of the connection on
// one completion queue. The client's sends wake it through that queue (an
// alarm already due), and it takes them from the client's channel itself. Set-up (channel connect, then the GateActions and Heartbeat
// streams up to their response headers) is bounded by 5 s in total. After
// set-up any stream end, stream error or failed call ends the connection
// silently; the client sees "connection lost". Dropping the connection ends
// it once the messages already handed over are written and the server has
// ended the half-closed streams (at most 500 ms), so that a session's last
// messages are not cut off by its shutdown.
//
// Authentication is the metadata entry "authorization: Bearer <token>" on
// every call when a token is configured. TLS is used if and only if the URL's
// scheme is https; the TLS stack then verifies the server against its default
// root certificates (gRPC's own lookup, which honours
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH), with no client certificate and no
// server-name override. Nothing else about HTTP/2 or TLS is changed from the
// stack's defaults.
//
// Each message goes to its RPC: the register, negotiate, claim and handoff
// requests to unary calls, reset requests to a server-streaming call,
// observations to StreamObservations (opened by the first one), everything
// else to the GateActions and Heartbeat streams. While a register call is in
// flight, later messages wait for its answer, in order, so that the plane
// hears who is talking before anything else of the connection. Answers reach
// the client in completion order. Still frames and heartbeat pings are
// limited to 4 queued per connection (an excess one is discarded and counted
// in dropped()); everything else is queued without limit.
//
// Thread safety: connect() and dropped() may be called from any thread.
#ifndef OSTREL_CONTROLPLANE_GRPC_H_
#define OSTREL_CONTROLPLANE_GRPC_H_

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/controlplane/endpoint.h"
#include "ostrel/controlplane/transport.h"

namespace ostrel::controlplane {

struct GrpcConfig {
  std::string url;                   // "http://host:port" or "https://host:port"
  std::optional<std::string> token;  // bearer token; none sends no authorization entry

  // A copy with the token replaced.
  GrpcConfig with_token(std::string new_token) const;
};

// Set-up limit of one connection.
inline constexpr std::int64_t kSetupLimitNs = 5'000'000'000;
// How long a dropped connection may take to write what it still holds.
inline constexpr std::int64_t kCloseFlushLimitNs = 500'000'000;
// Queued still frames, and queued heartbeat pings, per connection.
inline constexpr std::size_t kInflightLimit = 4;

class GrpcTransport final : public ControlTransport {
 public:
  static std::shared_ptr<GrpcTransport> create(GrpcConfig config);

  std::expected<ControlConn, PlaneError> connect() override;

  // Messages discarded by the in-flight limits, over all connections.
  std::uint64_t dropped() const;

 private:
  explicit GrpcTransport(GrpcConfig config);

  const GrpcConfig config_;
  // Shared with every connection's worker, which may outlive the transport.
  // Incremented and read relaxed: a statistic, it orders nothing.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// GrpcTransport::create, as the shared ControlTransport the session builder
// takes.
std::shared_ptr<ControlTransport> connect(GrpcConfig config);

}  // namespace ostrel::controlplane

#endif  // OSTREL_CONTROLPLANE_GRPC_H_
