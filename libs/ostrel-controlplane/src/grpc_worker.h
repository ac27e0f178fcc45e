// The worker of one gRPC connection: the thread body that connects, runs
// every call of the connection and tears it down.
#ifndef OSTREL_CONTROLPLANE_SRC_GRPC_WORKER_H_
#define OSTREL_CONTROLPLANE_SRC_GRPC_WORKER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "ostrel/controlplane/grpc.h"
#include "ostrel/controlplane/transport.h"
#include "ostrel/ingest/channel.h"

namespace ostrel::controlplane::detail {

// Runs one connection on the calling thread (the worker) until it ends.
// Sends on `ready` once: nullopt when set-up succeeded, else why it failed.
// The client's sends on `from_client` wake the worker through its completion
// queue, and the worker takes them itself. `dropped` counts messages over the
// in-flight limits.
void run_worker(GrpcConfig config, std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                ingest::Receiver<ClientMsg> from_client, ingest::Sender<ServerMsg> to_client,
                ingest::Sender<std::optional<PlaneError>> ready);

}  // namespace ostrel::controlplane::detail

#endif  // OSTREL_CONTROLPLANE_SRC_GRPC_WORKER_H_
