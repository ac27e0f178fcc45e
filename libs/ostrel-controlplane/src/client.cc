#include "ostrel/controlplane/client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "buffer.h"
#include "ostrel/controlplane/flags.h"
#include "ostrel/ingest/thread.h"

namespace ostrel::controlplane {

ClientConfig ClientConfig::create(v0::RegisterRequest register_request) {
  ClientConfig config;
  config.register_request = std::move(register_request);
  config.backoff_ns = {1'000'000'000, 4'000'000'000, 16'000'000'000};
  config.backoff_cap_ns = 16'000'000'000;
  config.buffer_capacity = 4096;
  return config;
}

std::optional<std::string_view> required_flag(const ClientMsg& msg) {
  if (const auto* gate = std::get_if<v0::GateClientMessage>(&msg)) {
    if (gate->has_ack()) return flags::kPlaneAcks;
  } else if (const auto* obs = std::get_if<v0::ObservationUpdate>(&msg)) {
    if (obs->has_still()) return flags::kObsStills;
    if (obs->has_proprio() && !obs->proprio().part().empty()) return flags::kParts;
  }
  return std::nullopt;
}

namespace {

constexpr std::int64_t kBackoffStepNs = 5'000'000;

class RealSleeper final : public Sleeper {
 public:
  void sleep_ns(std::int64_t ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
};

// The client thread's state and loop. Lives on that thread.
class ClientLoop {
 public:
  ClientLoop(std::shared_ptr<ControlTransport> transport, ClientConfig config, Sleeper& sleeper,
             const std::atomic<bool>& stop, std::shared_ptr<ingest::Doorbell> bell,
             ingest::Receiver<ClientMsg> outgoing, ingest::Sender<PlaneEvent> events)
      : transport_(std::move(transport)),
        config_(std::move(config)),
        sleeper_(sleeper),
        stop_(stop),
        bell_(std::move(bell)),
        outgoing_(std::move(outgoing)),
        events_(std::move(events)),
        buffer_(config_.buffer_capacity) {
    outgoing_.ring_on_send(bell_);
  }

  void run();

 private:
  // How a connection's turn ended.
  enum class Ended { Exit, SendFailed, Lost };

  bool stopping() const {
    // Acquire pairs with the release store in ~ControlPlaneClient.
    return stop_.load(std::memory_order_acquire);
  }
  void emit(PlaneEvent event) { events_.send(std::move(event)); }
  std::int64_t backoff_for(std::size_t k) const {
    return k < config_.backoff_ns.size() ? config_.backoff_ns[k] : config_.backoff_cap_ns;
  }

  // Waits `wait_ns`, moving outgoing messages into the offline buffer
  // meanwhile. False when every producer is gone (the thread should end).
  bool wait_draining(std::int64_t wait_ns);
  void keep_offline(ClientMsg msg) {
    if (!is_offline_droppable(msg)) buffer_.push(std::move(msg));
  }
  // Sends on the connection; on failure a bufferable message goes back into
  // the offline buffer. The copy is the price of a channel that drops what it
  // cannot deliver.
  bool send_or_keep(ControlConn& conn, ClientMsg msg);
  // Register request, then the offline buffer oldest first. False when a
  // send failed; what was not yet sent stays buffered.
  bool replay(ControlConn& conn);
  Ended serve(ControlConn& conn);
  // One established connection, from Connected to its end.
  Ended use(ControlConn conn);

  std::shared_ptr<ControlTransport> transport_;
  const ClientConfig config_;
  Sleeper& sleeper_;
  const std::atomic<bool>& stop_;
  const std::shared_ptr<ingest::Doorbell> bell_;
  ingest::Receiver<ClientMsg> outgoing_;
  ingest::Sender<PlaneEvent> events_;
  OfflineBuffer buffer_;
  std::vector<std::string> accepted_;  // of the current connection
};

bool ClientLoop::wait_draining(std::int64_t wait_ns) {
  const std::uint64_t evicted_before = buffer_.evicted();
  std::int64_t remaining = std::max<std::int64_t>(wait_ns, 0);
  bool producers_left = true;
  for (;;) {
    auto next = outgoing_.try_recv();
    if (next) {
      keep_offline(std::move(*next));
      continue;
    }
    if (next.error() == ingest::RecvError::Disconnected) producers_left = false;
    if (remaining == 0 || stopping() || !producers_left) break;
    const std::int64_t step = std::min(remaining, kBackoffStepNs);
    sleeper_.sleep_ns(step);
    remaining -= step;
  }
  if (buffer_.evicted() > evicted_before) emit(Dropped{buffer_.evicted() - evicted_before});
  return producers_left;
}

bool ClientLoop::send_or_keep(ControlConn& conn, ClientMsg msg) {
  if (is_offline_droppable(msg)) return conn.tx.send(std::move(msg));
  if (conn.tx.send(ClientMsg(msg))) return true;
  buffer_.push(std::move(msg));
  return false;
}

bool ClientLoop::replay(ControlConn& conn) {
  if (!conn.tx.send(ClientMsg(config_.register_request))) return false;
  return buffer_.replay_into(conn.tx);
}

ClientLoop::Ended ClientLoop::serve(ControlConn& conn) {
  conn.rx.ring_on_send(bell_);
  for (;;) {
    // Read before looking at the stop flag and the two channels, so that a
    // ring after any of those looks ends the wait below at once.
    const std::uint64_t seen = bell_->rings();
    // Stopping still forwards what is already queued: a session's last
    // messages (its final episode's end, the last acknowledgements) are
    // queued just before its client is dropped.
    const bool last_pass = stopping();
    for (;;) {
      auto next = outgoing_.try_recv();
      if (!next) {
        if (next.error() == ingest::RecvError::Disconnected) return Ended::Exit;
        break;
      }
      if (auto flag = required_flag(*next)) {
        if (std::find(accepted_.begin(), accepted_.end(), *flag) == accepted_.end()) continue;
      }
      if (!send_or_keep(conn, std::move(*next))) return last_pass ? Ended::Exit : Ended::SendFailed;
    }
    if (last_pass) return Ended::Exit;
    auto incoming = conn.rx.try_recv();
    if (!incoming) {
      if (incoming.error() == ingest::RecvError::Disconnected) return Ended::Lost;
      bell_->wait(seen);
      continue;
    }
    if (auto* registered = std::get_if<v0::RegisterResponse>(&*incoming)) {
      accepted_.assign(registered->accepted_feature_flags().begin(), registered->accepted_feature_flags().end());
      emit(Registered{std::move(*registered)});
    } else {
      emit(Server{std::move(*incoming)});
    }
  }
}

ClientLoop::Ended ClientLoop::use(ControlConn conn) {
  accepted_.clear();
  emit(Connected{});
  if (!replay(conn)) return Ended::SendFailed;
  return serve(conn);
}  // the connection is dropped here, before any wait

void ClientLoop::run() {
  std::size_t k = 0;
  while (!stopping()) {
    auto conn = transport_->connect();
    if (!conn) {
      emit(ConnectFailed{std::move(conn.error())});
      if (!wait_draining(backoff_for(k))) return;
      k = std::min(k + 1, config_.backoff_ns.size());
      continue;
    }
    const Ended ended = use(std::move(*conn));
    if (ended == Ended::Exit) return;
    emit(Disconnected{});
    if (ended == Ended::SendFailed) {
      k = 0;  // retry at once
      continue;
    }
    if (!wait_draining(backoff_for(0))) return;
    k = 1;
  }
}

}  // namespace

ControlPlaneClient::ControlPlaneClient(ingest::Sender<ClientMsg> outgoing, ingest::Receiver<PlaneEvent> events)
    : outgoing_(std::move(outgoing)), events_(std::move(events)) {}

std::unique_ptr<ControlPlaneClient> ControlPlaneClient::spawn(std::shared_ptr<ControlTransport> transport,
                                                              ClientConfig config, Sleeper* sleeper) {
  static RealSleeper real_sleeper;
  auto [out_tx, out_rx] = ingest::make_channel<ClientMsg>();
  auto [ev_tx, ev_rx] = ingest::make_channel<PlaneEvent>();
  std::unique_ptr<ControlPlaneClient> client(new ControlPlaneClient(std::move(out_tx), std::move(ev_rx)));
  auto loop = std::make_unique<ClientLoop>(std::move(transport), std::move(config),
                                           sleeper ? *sleeper : real_sleeper, client->stop_, client->bell_,
                                           std::move(out_rx), std::move(ev_tx));
  try {
    client->thread_ = ingest::spawn_named("ostrel-controlplane", [loop = std::move(loop)] {
      // An exception here would end the process; the client's work is
      // expendable, so it ends only the thread.
      try {
        loop->run();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    std::fputs("spawn control-plane client\n", stderr);
    std::abort();
  }
  return client;
}

ControlPlaneClient::~ControlPlaneClient() {
  // Release pairs with the acquire load in ClientLoop::stopping; the ring
  // comes after the store, so a loop that read the ring count before the
  // flag sees one of them.
  stop_.store(true, std::memory_order_release);
  bell_->ring();
  if (thread_.joinable()) thread_.join();
}

void ControlPlaneClient::send(ClientMsg msg) const { outgoing_.send(std::move(msg)); }

std::optional<PlaneEvent> ControlPlaneClient::recv_event_timeout(std::chrono::nanoseconds timeout) {
  types::MutexLock lock(events_mu_);
  auto event = events_.recv_for(timeout);
  if (!event) return std::nullopt;
  return std::move(*event);
}

void ControlPlaneClient::ring_on_event(std::shared_ptr<ingest::Doorbell> bell) {
  types::MutexLock lock(events_mu_);
  events_.ring_on_send(std::move(bell));
}

}  // namespace ostrel::controlplane
