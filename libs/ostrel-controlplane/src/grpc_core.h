// What every call of one gRPC connection shares: the completion-queue tag,
// the connection's core and the in-flight limiter. Worker thread only,
// except where noted.
#ifndef OSTREL_CONTROLPLANE_SRC_GRPC_CORE_H_
#define OSTREL_CONTROLPLANE_SRC_GRPC_CORE_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ostrel/controlplane/grpc.h"
#include "ostrel/controlplane/transport.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/v0/services.grpc.pb.h"

namespace ostrel::controlplane::detail {

using Stub = v0::ControlPlane::Stub;

// Writes `what` to stderr and aborts: a thread the transport cannot run
// without could not be started.
[[noreturn]] void die(const char* what);

// "CODE: message" of a failed call, for diagnostics.
std::string describe(const grpc::Status& status);

// A completion-queue tag. Each async operation of a connection carries the
// tag of the object waiting for it; tags live as long as their owner.
struct Tag {
  std::function<void(bool ok)> done;
};

// What every call of one connection shares. Worker thread only.
struct Core {
  grpc::CompletionQueue cq;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Stub> stub;
  std::optional<std::string> bearer;
  std::optional<ingest::Sender<ServerMsg>> to_client;
  std::size_t outstanding = 0;  // operations issued and not yet returned by cq
  bool ending = false;
  // The client dropped the connection: answers go nowhere, and the
  // connection ends once its writes are done (Worker::run).
  bool client_gone = false;

  void* arm(Tag* tag) {
    ++outstanding;
    return tag;
  }
  // Every request of every call goes through here, so every call carries the
  // bearer token.
  void authorize(grpc::ClientContext& ctx) const {
    if (bearer) ctx.AddMetadata("authorization", *bearer);
  }
  void end() { ending = true; }
  void deliver(ServerMsg msg) {
    // The receiving end goes only with the connection.
    if (!to_client || !to_client->send(std::move(msg))) client_gone = true;
  }
  void deliver(v0::ObservationAck&&) {}  // acknowledgements are not surfaced
};

// Bounds how many messages of one kind wait for the stream encoder. Worker
// thread only, so the count is plain; the drop counter is shared with other
// threads.
class Limiter {
 public:
  explicit Limiter(std::atomic<std::uint64_t>& dropped) : dropped_(dropped) {}
  bool try_take() {
    if (queued_ >= kInflightLimit) {
      // Relaxed: a statistic; nothing is published through it.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    ++queued_;
    return true;
  }
  void release() { --queued_; }

 private:
  std::atomic<std::uint64_t>& dropped_;
  std::size_t queued_ = 0;
};

}  // namespace ostrel::controlplane::detail

#endif  // OSTREL_CONTROLPLANE_SRC_GRPC_CORE_H_
