#include "grpc_worker.h"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <deque>
#include <list>
#include <utility>
#include <variant>

#include "grpc_calls.h"
#include "grpc_core.h"
#include "grpc_stream.h"
#include "grpc_wake.h"
#include "ostrel/controlplane/endpoint.h"

namespace ostrel::controlplane::detail {
namespace {

// Runs one connection on the worker thread: set-up, then the main loop, then
// teardown.
class Worker {
 public:
  Worker(GrpcConfig config, std::shared_ptr<std::atomic<std::uint64_t>> dropped,
         ingest::Receiver<ClientMsg> from_client, ingest::Sender<ServerMsg> to_client,
         ingest::Sender<std::optional<PlaneError>> ready)
      : config_(std::move(config)),
        dropped_(std::move(dropped)),
        from_client_(std::move(from_client)),
        ready_(std::move(ready)),
        wake_(std::make_shared<WakeAlarm>(core_.cq, &wake_tag_)),
        stills_(*dropped_),
        pings_(*dropped_),
        gate_(core_),
        heartbeat_(core_) {
    core_.to_client.emplace(std::move(to_client));
    wake_tag_.done = [this](bool) { on_wake(); };
  }

  void run() {
    if (auto error = set_up()) {
      ready_.send(std::move(error));
      teardown();
      return;
    }
    // What the client sent during set-up rings the alarm at once.
    from_client_.ring_on_send(wake_);
    ready_.send(std::nullopt);
    while (!core_.ending) {
      if (!core_.client_gone) {
        next(gpr_inf_future(GPR_CLOCK_MONOTONIC));
        continue;
      }
      if (!closing_) {
        closing_ = gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(kCloseFlushLimitNs, GPR_TIMESPAN));
      }
      // The client's channel is drained and every held message dispatched:
      // nothing more will be queued on a stream.
      if (!streams_closed_ && tx_closed_ && !registering_ && held_.empty()) {
        streams_closed_ = true;
        gate_.close();
        heartbeat_.close();
        if (observations_) observations_->close();
      }
      if ((streams_closed_ && streams_ended()) || !next(*closing_)) core_.end();
    }
    teardown();
  }

 private:

  std::optional<PlaneError> set_up() {
    auto bearer = bearer_value(config_.token);
    if (!bearer) return bearer.error();
    core_.bearer = std::move(*bearer);
    auto endpoint = build_endpoint(config_.url);
    if (!endpoint) return endpoint.error();
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (endpoint->tls) {
      // No roots given: the TLS stack uses its default root certificates.
      creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
      if (!creds) return PlaneError::tls_config("the TLS stack refused the credentials");
    } else {
      creds = grpc::InsecureChannelCredentials();
    }
    grpc::ChannelArguments args;
    // One connect, one connection: never share a subchannel with an earlier
    // connection of this process.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    core_.channel = grpc::CreateCustomChannel(endpoint->target, creds, args);
    core_.stub = v0::ControlPlane::NewStub(core_.channel);

    const gpr_timespec deadline =
        gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(kSetupLimitNs, GPR_TIMESPAN));
    auto settle = [&](auto&&... streams) {
      while (!(streams.settled() && ...)) {
        if (!next(deadline)) return false;
      }
      return true;
    };
    gate_.open(&Stub::PrepareAsyncGateActions, /*set_up=*/true);
    if (!settle(gate_)) return PlaneError::setup_timed_out(kSetupLimitNs);
    if (gate_.failed()) return open_error(gate_.failure(), &PlaneError::gate_actions_open);
    heartbeat_.open(&Stub::PrepareAsyncHeartbeat, /*set_up=*/true);
    // The gate stream may still fail after its headers (a refusal that came
    // as a trailers-only response, or an immediate end).
    if (!settle(gate_, heartbeat_)) return PlaneError::setup_timed_out(kSetupLimitNs);
    if (gate_.failed()) return open_error(gate_.failure(), &PlaneError::gate_actions_open);
    if (heartbeat_.failed()) return open_error(heartbeat_.failure(), &PlaneError::heartbeat_open);
    gate_.set_up_done();
    heartbeat_.set_up_done();
    return std::nullopt;
  }

  PlaneError open_error(const grpc::Status& status, PlaneError (*stream_error)(std::string)) {
    // A channel that never got a transport means the connection itself failed.
    if (core_.channel->GetState(false) != GRPC_CHANNEL_READY) return PlaneError::connect(describe(status));
    return stream_error(describe(status));
  }

  // Handles one completion; false when the deadline passed first.
  bool next(gpr_timespec deadline) {
    void* raw = nullptr;
    bool ok = false;
    switch (core_.cq.AsyncNext(&raw, &ok, deadline)) {
      case grpc::CompletionQueue::TIMEOUT:
        return false;
      case grpc::CompletionQueue::SHUTDOWN:
        core_.end();
        return true;
      case grpc::CompletionQueue::GOT_EVENT:
        break;
    }
    auto* tag = static_cast<Tag*>(raw);
    if (tag != &wake_tag_) --core_.outstanding;
    tag->done(ok);
    calls_.remove_if([](const std::unique_ptr<Call>& call) { return call->done(); });
    return true;
  }

  // Takes what the client's channel holds, a batch at a time: a client that
  // never stops sending must not keep the streams' own completions waiting.
  void on_wake() {
    constexpr int kBatch = 64;
    wake_->disarm();
    for (int taken = 0; !core_.ending; ++taken) {
      if (taken == kBatch) return wake_->ring();
      auto msg = from_client_.try_recv();
      if (!msg) {
        if (msg.error() == ingest::RecvError::Disconnected) tx_closed_ = core_.client_gone = true;
        return;
      }
      if (!dispatch(std::move(*msg))) return core_.end();
    }
  }

  bool streams_ended() const {
    // A stream is failed once its call ended: the server's answer to close(),
    // or a failure.
    return gate_.failed() && heartbeat_.failed() && (!observations_ || observations_->failed());
  }

  // Routes one message to its call. False when the target stream is closed.
  //
  // While a register call is in flight everything else waits, in order: the
  // register request travels on a call of its own, and a plane must not see
  // a connection's events before it knows whose they are.
  bool dispatch(ClientMsg msg) {
    if (registering_) {
      held_.push_back(std::move(msg));
      return true;
    }
    return std::visit([this](auto& m) { return route(std::move(m)); }, msg);
  }
  void registered() {
    registering_ = false;
    while (!held_.empty() && !registering_ && !core_.ending) {
      ClientMsg next = std::move(held_.front());
      held_.pop_front();
      if (!dispatch(std::move(next))) return core_.end();
    }
  }
  bool route(v0::RegisterRequest m) {
    registering_ = true;
    return spawn_unary(&Stub::PrepareAsyncRegister, m, [this] { registered(); });
  }
  bool route(v0::NegotiateRequest m) { return spawn_unary(&Stub::PrepareAsyncNegotiate, m); }
  bool route(v0::ClaimEpisodeRequest m) { return spawn_unary(&Stub::PrepareAsyncClaimEpisode, m); }
  bool route(v0::HandoffLeaseRequest m) { return spawn_unary(&Stub::PrepareAsyncHandoffLease, m); }
  bool route(v0::ResetRequest m) {
    calls_.push_back(std::make_unique<ResetCall>(core_, m));
    return true;
  }
  bool route(v0::GateClientMessage m) { return gate_.queue(std::move(m), nullptr); }
  bool route(v0::HeartbeatPing m) {
    if (!pings_.try_take()) return true;
    return heartbeat_.queue(std::move(m), &pings_);
  }
  bool route(v0::ObservationUpdate m) {
    Limiter* permit = nullptr;
    if (m.has_still()) {
      if (!stills_.try_take()) return true;
      permit = &stills_;
    }
    if (!observations_) {
      // Opened by the first observation only, so a connection that never
      // carries one never opens the call.
      observations_ = std::make_unique<Stream<v0::ObservationUpdate, v0::ObservationAck>>(core_);
      observations_->open(&Stub::PrepareAsyncStreamObservations, /*set_up=*/false);
    }
    return observations_->queue(std::move(m), permit);
  }

  template <typename Req, typename Resp>
  bool spawn_unary(std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (Stub::*prepare)(
                       grpc::ClientContext*, const Req&, grpc::CompletionQueue*),
                   const Req& request, std::function<void()> then = nullptr) {
    calls_.push_back(std::make_unique<UnaryCall<Req, Resp>>(core_, prepare, request, std::move(then)));
    return true;
  }

  // Cancels everything, waits for every issued operation to return, then
  // shuts the queue down. Dropping the client's sender first lets the client
  // see "connection lost" without waiting for the rest.
  void teardown() {
    core_.end();
    core_.to_client.reset();
    from_client_.ring_on_send(nullptr);  // no wake-up is posted after this
    gate_.cancel();
    heartbeat_.cancel();
    if (observations_) observations_->cancel();
    for (auto& call : calls_) call->cancel();
    while (core_.outstanding > 0 || wake_->armed()) {
      void* raw = nullptr;
      bool ok = false;
      if (!core_.cq.Next(&raw, &ok)) break;
      if (raw == &wake_tag_) {
        wake_->disarm();
      } else {
        --core_.outstanding;
      }
    }
    calls_.clear();
    observations_.reset();
    core_.cq.Shutdown();
    void* raw = nullptr;
    bool ok = false;
    while (core_.cq.Next(&raw, &ok)) {
    }
  }

  const GrpcConfig config_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  ingest::Receiver<ClientMsg> from_client_;
  ingest::Sender<std::optional<PlaneError>> ready_;
  Core core_;
  Tag wake_tag_;
  // Shared with the client's channel, which rings it until teardown.
  std::shared_ptr<WakeAlarm> wake_;
  Limiter stills_;
  Limiter pings_;
  Stream<v0::GateClientMessage, v0::GateServerMessage> gate_;
  Stream<v0::HeartbeatPing, v0::HeartbeatAck> heartbeat_;
  std::unique_ptr<Stream<v0::ObservationUpdate, v0::ObservationAck>> observations_;
  std::list<std::unique_ptr<Call>> calls_;
  // Once the client is gone, the connection ends when everything it handed
  // over has been written and the server has ended every stream, or at the
  // deadline.
  bool tx_closed_ = false;
  bool streams_closed_ = false;
  std::optional<gpr_timespec> closing_;
  bool registering_ = false;    // a register call is in flight
  std::deque<ClientMsg> held_;  // what waits for it, in order
};

}  // namespace

void run_worker(GrpcConfig config, std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                ingest::Receiver<ClientMsg> from_client, ingest::Sender<ServerMsg> to_client,
                ingest::Sender<std::optional<PlaneError>> ready) {
  Worker worker(std::move(config), std::move(dropped), std::move(from_client), std::move(to_client),
                std::move(ready));
  worker.run();
}

}  // namespace ostrel::controlplane::detail
