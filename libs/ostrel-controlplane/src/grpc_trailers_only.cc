#include "grpc_trailers_only.h"

#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

namespace ostrel::controlplane::detail {
namespace {

// grpc::internal::ClientReactor is internal API: see grpc_trailers_only.h.
// A call refused before any response (a trailers-only response) completes
// ReadInitialMetadata like a call whose headers carried nothing. gRPC's
// callback API tells the two apart through this hook of its reactors; the
// stream set-up uses it the same way.
class TrailersOnlyProbe final : public grpc::internal::ClientReactor {
 public:
  void OnDone(const grpc::Status&) override {}
  bool refused(grpc::ClientContext& ctx) const { return InternalTrailersOnly(ctx.c_call()); }
};

}  // namespace

bool trailers_only(grpc::ClientContext& ctx) { return TrailersOnlyProbe().refused(ctx); }

}  // namespace ostrel::controlplane::detail
