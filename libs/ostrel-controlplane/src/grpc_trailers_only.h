// The one use of gRPC's internal reactor API, kept in grpc_trailers_only.cc
// alone: it is not part of gRPC's public surface, so an upgrade of the stack
// may change or remove it, and then only that file has to follow.
#ifndef OSTREL_CONTROLPLANE_SRC_GRPC_TRAILERS_ONLY_H_
#define OSTREL_CONTROLPLANE_SRC_GRPC_TRAILERS_ONLY_H_

#include <grpcpp/client_context.h>

namespace ostrel::controlplane::detail {

// Whether the call of `ctx`, whose ReadInitialMetadata has completed, was
// refused before any response (a trailers-only response) rather than
// answered with headers that carried nothing.
bool trailers_only(grpc::ClientContext& ctx);

}  // namespace ostrel::controlplane::detail

#endif  // OSTREL_CONTROLPLANE_SRC_GRPC_TRAILERS_ONLY_H_
