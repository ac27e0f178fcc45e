/*
 * Implements the gRPC transport, where each connect() starts a worker thread for one connection
 * and hands back its outgoing and incoming channels. The worker reports its set-up on a one-shot
 * ready channel. The ControlConn owns the worker through GrpcConnResources, whose destructor joins
 * it. There is one drop counter per transport, shared by all of its workers.
 */
#include "ostrel/controlplane/grpc.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "grpc_core.h"
#include "grpc_worker.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/ingest/thread.h"

namespace ostrel::controlplane {

GrpcConfig GrpcConfig::with_token(std::string new_token) const {
  GrpcConfig copy = *this;
  copy.token = std::move(new_token);
  return copy;
}

namespace {

// Keeps a connection's worker until the connection is dropped; the worker
// ends once the client's end of the channel is gone.
class GrpcConnResources final : public ConnResources {
 public:
  std::thread worker;
  ~GrpcConnResources() override {
    // Dropping a ControlConn blocks here until its worker has ended.
    if (worker.joinable()) worker.join();
  }
};

}  // namespace

// Every worker holds its own reference to the counter, so the counter stays valid while a worker
// outlives the transport.
GrpcTransport::GrpcTransport(GrpcConfig config)
    : config_(std::move(config)), dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::shared_ptr<GrpcTransport> GrpcTransport::create(GrpcConfig config) {
  return std::shared_ptr<GrpcTransport>(new GrpcTransport(std::move(config)));
}

std::shared_ptr<ControlTransport> connect(GrpcConfig config) { return GrpcTransport::create(std::move(config)); }

std::uint64_t GrpcTransport::dropped() const {
  // Relaxed: a statistic, see the increment in Limiter::try_take.
  return dropped_->load(std::memory_order_relaxed);
}

std::expected<ControlConn, PlaneError> GrpcTransport::connect() {
  auto [out_tx, out_rx] = ingest::make_channel<ClientMsg>();
  auto [in_tx, in_rx] = ingest::make_channel<ServerMsg>();
  // An empty optional on this channel means the worker is ready; an error means set-up failed.
  auto [ready_tx, ready_rx] = ingest::make_channel<std::optional<PlaneError>>();
  auto resources = std::make_unique<GrpcConnResources>();
  try {
    resources->worker = ingest::spawn_named(
        "ostrel-controlplane-grpc", [config = config_, dropped = dropped_, out_rx = std::move(out_rx),
                                     in_tx = std::move(in_tx), ready_tx = std::move(ready_tx)]() mutable {
          detail::run_worker(std::move(config), std::move(dropped), std::move(out_rx), std::move(in_tx),
                             std::move(ready_tx));
        });
  } catch (const std::system_error&) {
    detail::die("spawn ostrel-controlplane-grpc");
  }
  for (;;) {
    // The worker bounds its set-up; the time-out only paces this wait.
    auto ready = ready_rx.recv_for(std::chrono::seconds(1));
    if (ready) {
      if (*ready) return std::unexpected(std::move(**ready));  // resources join the worker
      return ControlConn{std::move(resources), std::move(out_tx), std::move(in_rx)};
    }
    // The worker dropped its sender without reporting; a time-out only loops back.
    if (ready.error() == ingest::RecvError::Disconnected) return std::unexpected(PlaneError::worker_exited());
  }
}

}  // namespace ostrel::controlplane
