// Test doubles for code that talks to the control plane through a
// ControlTransport: FakeTransport plays the plane's side of each connection
// in process, VirtualSleeper lets a test run the client's backoff schedule in
// virtual time.
//
// Typical use:
//   VirtualSleeper sleeper;
//   auto transport = std::make_shared<FakeTransport>(&sleeper);
//   transport->script({FakeTransport::refuse(), FakeTransport::accept()});
//   auto client = ControlPlaneClient::spawn(transport, config, &sleeper);
//   auto server = transport->next_connection(5s);   // the plane's end
//   server->recv(5s);                               // the register request
//   server->to_client->send(v0::RegisterResponse{});
//
// Thread safety: every member may be called from any thread.
#ifndef OSTREL_TESTING_FAKE_TRANSPORT_H_
#define OSTREL_TESTING_FAKE_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/controlplane/client.h"
#include "ostrel/controlplane/transport.h"
#include "ostrel/ingest/channel.h"
#include "ostrel/types/mutex.h"

namespace ostrel::controlplane::testing {

// A clock that moves only when the client sleeps: every sleep_ns advances
// virtual time by exactly the requested amount, after a short real pause so
// that a waiting client does not spin. hold() parks sleepers until release()
// (or step(), which lets one parked sleep through and keeps holding), so a
// test can act while the client stands at a known point.
class VirtualSleeper final : public Sleeper {
 public:
  explicit VirtualSleeper(std::chrono::microseconds real_pause = std::chrono::microseconds(20))
      : real_pause_(real_pause) {}

  void sleep_ns(std::int64_t ns) override {
    {
      types::MutexLock lock(mu_);
      ++parks_;
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&]() REQUIRES(mu_) { return !held_ || passes_ > 0; });
      --waiting_;
      if (held_) --passes_;
    }
    // Release pairs with the acquire in now_ns(): whatever the sleeper did
    // before is visible to a test that reads the advanced time.
    now_ns_.fetch_add(ns, std::memory_order_release);
    std::this_thread::sleep_for(real_pause_);
  }

  std::int64_t now_ns() const { return now_ns_.load(std::memory_order_acquire); }

  void hold() {
    types::MutexLock lock(mu_);
    held_ = true;
    passes_ = 0;
  }
  void release() {
    {
      types::MutexLock lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // While held: lets exactly one sleep through.
  void step() {
    {
      types::MutexLock lock(mu_);
      ++passes_;
    }
    cv_.notify_all();
  }
  // Sleeps begun so far (parked or not).
  std::uint64_t parks() const {
    types::MutexLock lock(mu_);
    return parks_;
  }
  // While held: waits until a sleep is parked. The time then read excludes
  // that sleep and includes every sleep before it. False on time-out.
  bool wait_parked(std::chrono::milliseconds timeout) {
    types::MutexLock lock(mu_);
    return cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return held_ && passes_ == 0 && waiting_ > 0; });
  }
  // Waits until at least `n` sleeps have begun. While held, the n-th one is
  // then parked. False on time-out.
  bool wait_parks(std::uint64_t n, std::chrono::milliseconds timeout) {
    types::MutexLock lock(mu_);
    return cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return parks_ >= n; });
  }

 private:
  const std::chrono::microseconds real_pause_;
  std::atomic<std::int64_t> now_ns_{0};
  mutable types::Mutex mu_;
  types::CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
  int passes_ GUARDED_BY(mu_) = 0;
  std::uint64_t parks_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;  // sleeps inside the wait
};

// The plane's end of one fake connection. Resetting `to_client` ends the
// connection as a transport would ("connection lost"); resetting
// `from_client` makes the client's next send fail.
struct FakeServerEnd {
  std::optional<ingest::Receiver<ClientMsg>> from_client;
  std::optional<ingest::Sender<ServerMsg>> to_client;

  // The next message the client sent on this connection, waiting at most
  // `timeout`.
  std::optional<ClientMsg> recv(std::chrono::milliseconds timeout) {
    if (!from_client) return std::nullopt;
    auto msg = from_client->recv_for(timeout);
    if (!msg) return std::nullopt;
    return std::move(*msg);
  }
};

class FakeTransport final : public ControlTransport {
 public:
  // One scripted answer to connect().
  struct Outcome {
    enum class Kind {
      Accept,      // a connection
      AcceptDead,  // a connection whose plane end is already gone: the first send fails
      Refuse,      // `error`
    };
    Kind kind = Kind::Refuse;
    std::optional<PlaneError> error;
  };
  static Outcome accept() { return {Outcome::Kind::Accept, std::nullopt}; }
  static Outcome accept_dead() { return {Outcome::Kind::AcceptDead, std::nullopt}; }
  static Outcome refuse(PlaneError error = PlaneError::connect("refused by the fake transport")) {
    return {Outcome::Kind::Refuse, std::move(error)};
  }

  // `clock`, if given, stamps each connect() call (connect_times_ns()).
  explicit FakeTransport(const VirtualSleeper* clock = nullptr) : clock_(clock) {}

  // Appends answers for the next connect() calls. Once the script is used
  // up, every call gets `otherwise` (refuse() unless set_otherwise).
  void script(std::vector<Outcome> outcomes) {
    types::MutexLock lock(mu_);
    for (auto& o : outcomes) script_.push_back(std::move(o));
  }
  void set_otherwise(Outcome outcome) {
    types::MutexLock lock(mu_);
    otherwise_ = std::move(outcome);
  }

  std::expected<ControlConn, PlaneError> connect() override {
    types::MutexLock lock(mu_);
    connect_times_ns_.push_back(clock_ ? clock_->now_ns() : 0);
    cv_.notify_all();
    Outcome outcome = otherwise_;
    if (!script_.empty()) {
      outcome = std::move(script_.front());
      script_.pop_front();
    }
    if (outcome.kind == Outcome::Kind::Refuse) return std::unexpected(*outcome.error);
    auto [c2s_tx, c2s_rx] = ingest::make_channel<ClientMsg>();
    auto [s2c_tx, s2c_rx] = ingest::make_channel<ServerMsg>();
    if (outcome.kind == Outcome::Kind::AcceptDead) {
      // Both plane ends go away here: sends fail, and the connection reads
      // as lost.
      return ControlConn{nullptr, std::move(c2s_tx), std::move(s2c_rx)};
    }
    FakeServerEnd end;
    end.from_client.emplace(std::move(c2s_rx));
    end.to_client.emplace(std::move(s2c_tx));
    connections_.push_back(std::move(end));
    return ControlConn{nullptr, std::move(c2s_tx), std::move(s2c_rx)};
  }

  // The plane's end of the next connection not yet taken, waiting at most
  // `timeout` for it to be made.
  std::optional<FakeServerEnd> next_connection(std::chrono::milliseconds timeout) {
    types::MutexLock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return !connections_.empty(); })) return std::nullopt;
    FakeServerEnd end = std::move(connections_.front());
    connections_.pop_front();
    return end;
  }

  std::size_t connect_calls() const {
    types::MutexLock lock(mu_);
    return connect_times_ns_.size();
  }
  // Virtual time of every connect() call so far.
  std::vector<std::int64_t> connect_times_ns() const {
    types::MutexLock lock(mu_);
    return connect_times_ns_;
  }
  // Waits until connect() was called at least `n` times. False on time-out.
  bool wait_connect_calls(std::size_t n, std::chrono::milliseconds timeout) {
    types::MutexLock lock(mu_);
    return cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return connect_times_ns_.size() >= n; });
  }

 private:
  const VirtualSleeper* clock_;
  mutable types::Mutex mu_;
  types::CondVar cv_;
  std::deque<Outcome> script_ GUARDED_BY(mu_);
  Outcome otherwise_ GUARDED_BY(mu_) = refuse();
  std::deque<FakeServerEnd> connections_ GUARDED_BY(mu_);
  std::vector<std::int64_t> connect_times_ns_ GUARDED_BY(mu_);
};

}  // namespace ostrel::controlplane::testing

#endif  // OSTREL_TESTING_FAKE_TRANSPORT_H_
