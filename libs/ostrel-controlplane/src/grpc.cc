#include "ostrel/controlplane/grpc.h"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "ostrel/ingest/channel.h"
#include "ostrel/ingest/doorbell.h"
#include "ostrel/ingest/thread.h"
#include "ostrel/v0/services.grpc.pb.h"

namespace ostrel::controlplane {

GrpcConfig GrpcConfig::with_token(std::string new_token) const {
  GrpcConfig copy = *this;
  copy.token = std::move(new_token);
  return copy;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<Endpoint, PlaneError> build_endpoint(std::string_view url) {
  auto invalid = [&](std::string cause) {
    cause += "; expected ";
    cause += kEndpointForms;
    return std::unexpected(PlaneError::invalid_endpoint(std::string(url), std::move(cause)));
  };
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("missing scheme");
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return invalid("unsupported scheme " + std::string(url.substr(0, sep)));
  std::string_view rest = url.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end) != "/") {
    return invalid("a path, query or fragment is not supported");
  }
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not supported");

  std::string_view host;
  std::string_view after_host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unterminated IPv6 address");
    host = authority.substr(0, close + 1);
    after_host = authority.substr(close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return invalid("invalid IPv6 address");
    }
    if (host.size() == 2) return invalid("missing host");
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after_host = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty()) return invalid("missing host");
    for (char c : host) {
      if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return invalid("invalid character in host");
    }
  }

  std::string port = scheme == "https" ? "443" : "80";
  if (!after_host.empty()) {
    const std::string_view digits = after_host.substr(1);
    if (after_host.front() != ':' || digits.empty() || digits.size() > 5) return invalid("invalid port");
    unsigned value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return invalid("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return invalid("invalid port");
    port = std::to_string(value);
  }
  return Endpoint{std::string(host) + ":" + port, scheme == "https"};
}

std::expected<std::optional<std::string>, PlaneError> bearer_value(const std::optional<std::string>& token) {
  if (!token) return std::optional<std::string>();
  for (std::size_t i = 0; i < token->size(); ++i) {
    const auto c = static_cast<unsigned char>((*token)[i]);
    if ((c >= 0x20 && c <= 0x7e) || c == '\t') continue;
    char cause[96];
    std::snprintf(cause, sizeof cause, "byte 0x%02x at position %zu of the token is not allowed in a header value",
                  c, i);
    return std::unexpected(PlaneError::invalid_bearer_token(cause));
  }
  return std::optional<std::string>("Bearer " + *token);
}

namespace {

using Stub = v0::ControlPlane::Stub;

[[noreturn]] void die(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// "CODE: message" of a failed call, for diagnostics.
std::string describe(const grpc::Status& status) {
  static constexpr const char* kNames[] = {
      "OK",          "CANCELLED",         "UNKNOWN",        "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
      "NOT_FOUND",   "ALREADY_EXISTS",    "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION", "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",    "INTERNAL",
      "UNAVAILABLE", "DATA_LOSS",         "UNAUTHENTICATED"};
  const int code = status.error_code();
  std::string out = code >= 0 && code < 17 ? kNames[code] : "code " + std::to_string(code);
  if (!status.error_message().empty()) out += ": " + status.error_message();
  return out;
}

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

// A call refused before any response (a trailers-only response) completes
// ReadInitialMetadata like a call whose headers carried nothing. gRPC's
// callback API tells the two apart through this hook of its reactors; the
// stream set-up uses it the same way.
class TrailersOnlyProbe final : public grpc::internal::ClientReactor {
 public:
  void OnDone(const grpc::Status&) override {}
  bool refused(grpc::ClientContext& ctx) const { return InternalTrailersOnly(ctx.c_call()); }
};

// A bidirectional stream: one Read and one Write outstanding at a time,
// requests queued in order behind the current Write. A message holding a
// permit releases it when its Write completes. Closed, it half-closes after
// its last Write and counts as ended once the server ends the call: a call
// cancelled instead could lose what the server had not yet read.
template <typename Req, typename Resp>
class Stream {
 public:
  using Prepare = std::unique_ptr<grpc::ClientAsyncReaderWriter<Req, Resp>> (Stub::*)(grpc::ClientContext*,
                                                                                    grpc::CompletionQueue*);
  enum class State { kIdle, kStarting, kAwaitingHeaders, kFetchingStatus, kOpen, kFailed };

  explicit Stream(Core& core) : core_(core) {
    start_tag_.done = [this](bool ok) { on_started(ok); };
    headers_tag_.done = [this](bool ok) { on_headers(ok); };
    read_tag_.done = [this](bool ok) { on_read(ok); };
    write_tag_.done = [this](bool ok) { on_written(ok); };
    writes_done_tag_.done = [this](bool ok) {
      if (!core_.ending && !ok) fail();
    };
    finish_tag_.done = [this](bool) { state_ = State::kFailed; };
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    rw_.reset();  // before the context it belongs to
  }

  // Starts the call. A set-up stream counts as open once the server's
  // response headers arrive, and until set_up_done() any failure fetches the
  // call's status (failure()) instead of ending the connection. Any other
  // stream is open once started.
  void open(Prepare prepare, bool set_up) {
    set_up_ = set_up;
    core_.authorize(ctx_);
    rw_ = ((*core_.stub).*prepare)(&ctx_, &core_.cq);
    state_ = State::kStarting;
    rw_->StartCall(core_.arm(&start_tag_));
  }
  void set_up_done() { set_up_ = false; }

  // Open, or failed with its status fetched.
  bool settled() const { return state_ == State::kOpen || state_ == State::kFailed; }
  // Nothing more is written once the queue is empty: then half-close.
  void close() {
    closing_ = true;
    pump_writes();
  }
  bool failed() const { return state_ == State::kFailed; }
  const grpc::Status& failure() const { return status_; }

  // Queues a request. False when the stream is closed; the message is then
  // discarded and its permit released.
  bool queue(Req msg, Limiter* permit) {
    if (state_ == State::kFailed) {
      if (permit) permit->release();
      return false;
    }
    pending_.push_back(Inflight{std::move(msg), permit});
    pump_writes();
    return true;
  }

  void cancel() { ctx_.TryCancel(); }

 private:
  struct Inflight {
    Req msg;
    Limiter* permit;  // null when not limited
  };

  void fail() {
    if (set_up_) {
      // Nothing else is outstanding on a stream during set-up but the failed
      // operation, so Finish may follow at once.
      if (state_ == State::kFetchingStatus || state_ == State::kFailed) return;
      state_ = State::kFetchingStatus;
      rw_->Finish(&status_, core_.arm(&finish_tag_));
      return;
    }
    state_ = State::kFailed;
    // Once the client is gone the other calls may still be finishing their
    // writes; the worker ends the connection when they are done.
    if (!core_.client_gone) core_.end();
  }
  void on_started(bool ok) {
    if (core_.ending) return;
    if (!ok) return fail();
    if (!set_up_) return become_open();
    state_ = State::kAwaitingHeaders;
    rw_->ReadInitialMetadata(core_.arm(&headers_tag_));
  }
  void on_headers(bool ok) {
    if (core_.ending) return;
    if (!ok || TrailersOnlyProbe().refused(ctx_)) return fail();
    become_open();
  }
  void become_open() {
    state_ = State::kOpen;
    rw_->Read(&resp_, core_.arm(&read_tag_));
    pump_writes();
  }
  void on_read(bool ok) {
    if (core_.ending) return;
    if (!ok) return fail();
    core_.deliver(std::move(resp_));
    resp_ = Resp();
    if (!core_.ending) rw_->Read(&resp_, core_.arm(&read_tag_));
  }
  void on_written(bool ok) {
    writing_ = false;
    if (Limiter* permit = pending_.front().permit) permit->release();
    pending_.pop_front();
    if (core_.ending) return;
    if (!ok) return fail();
    pump_writes();
  }
  void pump_writes() {
    if (state_ != State::kOpen || writing_ || writes_done_) return;
    if (pending_.empty()) {
      if (!closing_) return;
      writes_done_ = true;
      rw_->WritesDone(core_.arm(&writes_done_tag_));
      return;
    }
    writing_ = true;
    rw_->Write(pending_.front().msg, core_.arm(&write_tag_));
  }

  Core& core_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<Req, Resp>> rw_;
  State state_ = State::kIdle;
  bool set_up_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool writes_done_ = false;  // WritesDone issued; nothing is written after it
  std::deque<Inflight> pending_;
  Resp resp_;
  grpc::Status status_;
  Tag start_tag_, headers_tag_, read_tag_, write_tag_, writes_done_tag_, finish_tag_;
};

// A unary or server-streaming call spawned by dispatch. Done calls are
// reaped by the worker after their last tag returned.
class Call {
 public:
  virtual ~Call() = default;
  void cancel() { ctx_.TryCancel(); }
  bool done() const { return done_; }

 protected:
  grpc::ClientContext ctx_;
  grpc::Status status_;
  Tag tag_;
  bool done_ = false;
};

template <typename Req, typename Resp>
class UnaryCall final : public Call {
 public:
  using Prepare = std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (Stub::*)(grpc::ClientContext*,
                                                                                 const Req&,
                                                                                 grpc::CompletionQueue*);
  // `then`, if set, runs after a successful response was delivered.
  UnaryCall(Core& core, Prepare prepare, const Req& request, std::function<void()> then) {
    core.authorize(ctx_);
    reader_ = ((*core.stub).*prepare)(&ctx_, request, &core.cq);
    reader_->StartCall();
    tag_.done = [this, &core, then = std::move(then)](bool) {
      done_ = true;
      if (core.ending) return;
      if (!status_.ok()) return core.end();
      core.deliver(std::move(response_));
      if (then && !core.ending) then();
    };
    reader_->Finish(&response_, &status_, core.arm(&tag_));
  }
  ~UnaryCall() override { reader_.reset(); }

 private:
  std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> reader_;
  Resp response_;
};

// RequestReset: every ResetProgress is delivered in order; an error status
// ends the connection, a clean end only the call.
class ResetCall final : public Call {
 public:
  ResetCall(Core& core, const v0::ResetRequest& request) : core_(core) {
    core.authorize(ctx_);
    reader_ = core.stub->PrepareAsyncRequestReset(&ctx_, request, &core.cq);
    tag_.done = [this](bool ok) { step(ok); };
    reader_->StartCall(core.arm(&tag_));
  }
  ~ResetCall() override { reader_.reset(); }

 private:
  void step(bool ok) {
    if (core_.ending) {
      done_ = true;  // nothing more is issued while the connection ends
      return;
    }
    if (finishing_) {
      done_ = true;
      if (!status_.ok()) core_.end();
      return;
    }
    if (!ok) {
      finishing_ = true;
      reader_->Finish(&status_, core_.arm(&tag_));
      return;
    }
    if (reading_) {
      core_.deliver(std::move(progress_));
      progress_ = v0::ResetProgress();
      if (core_.ending) {
        done_ = true;
        return;
      }
    }
    reading_ = true;
    reader_->Read(&progress_, core_.arm(&tag_));
  }

  Core& core_;
  std::unique_ptr<grpc::ClientAsyncReader<v0::ResetProgress>> reader_;
  v0::ResetProgress progress_;
  bool reading_ = false;  // a Read is what completed
  bool finishing_ = false;
};

// The worker's mailbox: the forwarding thread pushes, the worker takes
// batches. A wake-up alarm on the worker's completion queue tells it there
// is something to take; at most one is pending at a time.
class Inbox {
 public:
  Inbox(grpc::CompletionQueue& cq, Tag* wake_tag) : cq_(cq), wake_tag_(wake_tag) {}

  // Forwarding thread. False once the worker has gone.
  bool push(ClientMsg msg) {
    std::lock_guard lock(mu_);
    if (worker_gone_) return false;
    queue_.push_back(std::move(msg));
    wake_locked();
    return true;
  }
  // Forwarding thread: the client dropped its end of the connection.
  void close_from_tx() {
    std::lock_guard lock(mu_);
    tx_closed_ = true;
    if (!worker_gone_) wake_locked();
  }
  bool worker_gone() const {
    std::lock_guard lock(mu_);
    return worker_gone_;
  }

  // Worker: on the wake tag. Returns the queued messages; `tx_closed` tells
  // whether the client's end is gone.
  std::deque<ClientMsg> take(bool& tx_closed) {
    std::lock_guard lock(mu_);
    armed_ = false;
    tx_closed = tx_closed_;
    return std::exchange(queue_, {});
  }
  // Worker: no more pushes are accepted; a pending wake-up still arrives.
  void close_from_worker() {
    std::lock_guard lock(mu_);
    worker_gone_ = true;
  }
  void disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
  bool armed() const {
    std::lock_guard lock(mu_);
    return armed_;
  }

 private:
  void wake_locked() {
    if (armed_) return;
    armed_ = true;
    // A deadline already past fires at once. "Now" would not: the stack
    // rounds deadlines up to the next millisecond and leaves them to its
    // timer thread, which cost each message about 0.6 ms on average.
    alarm_.Set(&cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), wake_tag_);
  }

  grpc::CompletionQueue& cq_;
  Tag* const wake_tag_;
  mutable std::mutex mu_;
  std::deque<ClientMsg> queue_;  // guarded by mu_
  bool armed_ = false;           // guarded by mu_; an alarm is pending on cq_
  bool tx_closed_ = false;       // guarded by mu_
  bool worker_gone_ = false;     // guarded by mu_
  grpc::Alarm alarm_;            // set under mu_ only
};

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
        inbox_(core_.cq, &wake_tag_),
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
    std::thread tx;
    try {
      tx = ingest::spawn_named("ostrel-controlplane-grpc-tx",
                               [this, rx = std::move(*from_client_)]() mutable { forward(std::move(rx)); });
    } catch (const std::system_error&) {
      die("spawn ostrel-controlplane-grpc-tx");
    }
    ready_.send(std::nullopt);
    while (!core_.ending) {
      if (!core_.client_gone) {
        next(gpr_inf_future(GPR_CLOCK_MONOTONIC));
        continue;
      }
      if (!closing_) {
        closing_ = gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(kCloseFlushLimitNs, GPR_TIMESPAN));
      }
      // The inbox is drained and every held message dispatched: nothing
      // more will be queued on a stream.
      if (!streams_closed_ && tx_closed_ && !registering_ && held_.empty()) {
        streams_closed_ = true;
        gate_.close();
        heartbeat_.close();
        if (observations_) observations_->close();
      }
      if ((streams_closed_ && streams_ended()) || !next(*closing_)) core_.end();
    }
    teardown();
    tx.join();
  }

 private:
  // Forwarding thread body: sleeps until the client's channel or the worker's
  // going rings forward_bell_, and hands each message to the worker; ends
  // when the client's end or the worker is gone.
  void forward(ingest::Receiver<ClientMsg> rx) {
    rx.ring_on_send(forward_bell_);
    for (;;) {
      // Read before the channel and the worker's flag: a ring after either
      // look ends the wait at once.
      const std::uint64_t seen = forward_bell_->rings();
      auto msg = rx.try_recv();
      if (msg) {
        if (!inbox_.push(std::move(*msg))) return;
        continue;
      }
      if (msg.error() == ingest::RecvError::kDisconnected) {
        inbox_.close_from_tx();
        return;
      }
      if (inbox_.worker_gone()) return;
      forward_bell_->wait(seen);
    }
  }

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

  void on_wake() {
    bool tx_closed = false;
    std::deque<ClientMsg> batch = inbox_.take(tx_closed);
    if (core_.ending) return;
    for (ClientMsg& msg : batch) {
      if (!dispatch(std::move(msg))) return core_.end();
      if (core_.ending) return;
    }
    if (tx_closed) tx_closed_ = core_.client_gone = true;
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
    inbox_.close_from_worker();
    forward_bell_->ring();
    gate_.cancel();
    heartbeat_.cancel();
    if (observations_) observations_->cancel();
    for (auto& call : calls_) call->cancel();
    while (core_.outstanding > 0 || inbox_.armed()) {
      void* raw = nullptr;
      bool ok = false;
      if (!core_.cq.Next(&raw, &ok)) break;
      if (raw == &wake_tag_) {
        inbox_.disarm();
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
  std::optional<ingest::Receiver<ClientMsg>> from_client_;  // handed to the forwarding thread
  ingest::Sender<std::optional<PlaneError>> ready_;
  Core core_;
  Tag wake_tag_;
  Inbox inbox_;
  // The forwarding thread's: rung by the client's channel and by teardown.
  std::shared_ptr<ingest::Doorbell> forward_bell_ = std::make_shared<ingest::Doorbell>();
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

// Keeps a connection's worker until the connection is dropped; the worker
// ends once the client's end of the channel is gone.
class GrpcConnResources final : public ConnResources {
 public:
  std::thread worker;
  ~GrpcConnResources() override {
    if (worker.joinable()) worker.join();
  }
};

}  // namespace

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
  auto [ready_tx, ready_rx] = ingest::make_channel<std::optional<PlaneError>>();
  auto resources = std::make_unique<GrpcConnResources>();
  try {
    resources->worker = ingest::spawn_named(
        "ostrel-controlplane-grpc", [config = config_, dropped = dropped_, out_rx = std::move(out_rx),
                                     in_tx = std::move(in_tx), ready_tx = std::move(ready_tx)]() mutable {
          Worker worker(std::move(config), std::move(dropped), std::move(out_rx), std::move(in_tx),
                        std::move(ready_tx));
          worker.run();
        });
  } catch (const std::system_error&) {
    die("spawn ostrel-controlplane-grpc");
  }
  for (;;) {
    // The worker bounds its set-up; the time-out only paces this wait.
    auto ready = ready_rx.recv_for(std::chrono::seconds(1));
    if (ready) {
      if (*ready) return std::unexpected(std::move(**ready));  // resources join the worker
      return ControlConn{std::move(resources), std::move(out_tx), std::move(in_rx)};
    }
    if (ready.error() == ingest::RecvError::kDisconnected) return std::unexpected(PlaneError::worker_exited());
  }
}

}  // namespace ostrel::controlplane
