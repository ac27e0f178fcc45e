// Channel<T>: an unbounded multi-producer queue with one receiver.
//
// The session's threads talk through these: inputs to the reducer, verb
// requests, verb outcomes, outgoing control-plane messages. A send never
// blocks (the queue grows); a receive may wait with a time-out.
//
// Disconnection: when every Sender is gone, the receiver drains what is left
// and then sees Disconnected; when the Receiver is gone, send() fails and
// hands nothing over (the value is dropped).
//
// A receiver that waits on more than one source gives the channel a Doorbell
// (ring_on_send): every send and the last sender's going then ring it. Any
// other Bell can be rung instead, to wake a receiver that sleeps elsewhere.
//
// Ownership: both ends share one state object, freed by whichever end goes
// last (hence shared_ptr). Thread safety: Senders may be copied and used from
// any number of threads; the Receiver belongs to one thread at a time.
#ifndef OSTREL_INGEST_CHANNEL_H_
#define OSTREL_INGEST_CHANNEL_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <utility>

#include "ostrel/ingest/doorbell.h"
#include "ostrel/types/mutex.h"

namespace ostrel::ingest {

enum class RecvError { Empty, Timeout, Disconnected };

namespace channel_detail {

template <typename T>
struct State {
  types::Mutex mu;
  types::CondVar cv;
  std::deque<T> queue GUARDED_BY(mu);
  std::size_t senders GUARDED_BY(mu) = 0;
  bool receiver_alive GUARDED_BY(mu) = true;
  std::shared_ptr<Bell> bell GUARDED_BY(mu);  // rung under mu
};

}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value. False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    {
      types::MutexLock lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      if (state_->bell) state_->bell->ring();
    }
    state_->cv.notify_one();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    types::MutexLock lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;  // moved from
    bool last;
    {
      types::MutexLock lock(state_->mu);
      last = --state_->senders == 0;
      if (last && state_->bell) state_->bell->ring();
    }
    if (last) state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Never waits: Empty, or Disconnected once the queue is empty and every
  // sender is gone.
  std::expected<T, RecvError> try_recv() {
    types::MutexLock lock(state_->mu);
    return pop_locked(RecvError::Empty);
  }

  // From now on every send, and the last sender's going, ring `bell`. Rings
  // it once at once when a value or the disconnect is already there. Null
  // stops the ringing: once this returns, the earlier bell is never rung
  // again.
  void ring_on_send(std::shared_ptr<Bell> bell) {
    types::MutexLock lock(state_->mu);
    state_->bell = std::move(bell);
    if (state_->bell && (!state_->queue.empty() || state_->senders == 0)) state_->bell->ring();
  }

  // Waits up to `timeout` for a value: Timeout, or Disconnected once the
  // queue is empty and every sender is gone.
  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    types::MutexLock lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&]() REQUIRES(state_->mu) { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(RecvError::Timeout);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::expected<T, RecvError> pop_locked(RecvError when_empty) REQUIRES(state_->mu) {
    if (state_->queue.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : when_empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  void close() {
    if (!state_) return;  // moved from
    std::deque<T> dropped;  // destroyed outside the lock
    {
      types::MutexLock lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  Sender<T> tx(state);
  return {std::move(tx), Receiver<T>(std::move(state))};
}

}  // namespace ostrel::ingest

#endif  // OSTREL_INGEST_CHANNEL_H_
