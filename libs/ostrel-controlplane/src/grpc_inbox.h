// The gRPC worker's mailbox. Thread safety: see the class.
#ifndef OSTREL_CONTROLPLANE_SRC_GRPC_INBOX_H_
#define OSTREL_CONTROLPLANE_SRC_GRPC_INBOX_H_

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include <deque>
#include <utility>

#include "grpc_core.h"
#include "ostrel/controlplane/transport.h"
#include "ostrel/types/mutex.h"

namespace ostrel::controlplane::detail {

// The worker's mailbox: the forwarding thread pushes, the worker takes
// batches. A wake-up alarm on the worker's completion queue tells it there
// is something to take; at most one is pending at a time.
class Inbox {
 public:
  Inbox(grpc::CompletionQueue& cq, Tag* wake_tag) : cq_(cq), wake_tag_(wake_tag) {}

  // Forwarding thread. False once the worker has gone.
  bool push(ClientMsg msg) {
    types::MutexLock lock(mu_);
    if (worker_gone_) return false;
    queue_.push_back(std::move(msg));
    wake_locked();
    return true;
  }
  // Forwarding thread: the client dropped its end of the connection.
  void close_from_tx() {
    types::MutexLock lock(mu_);
    tx_closed_ = true;
    if (!worker_gone_) wake_locked();
  }
  bool worker_gone() const {
    types::MutexLock lock(mu_);
    return worker_gone_;
  }

  // Worker: on the wake tag. Returns the queued messages; `tx_closed` tells
  // whether the client's end is gone.
  std::deque<ClientMsg> take(bool& tx_closed) {
    types::MutexLock lock(mu_);
    armed_ = false;
    tx_closed = tx_closed_;
    return std::exchange(queue_, {});
  }
  // Worker: no more pushes are accepted; a pending wake-up still arrives.
  void close_from_worker() {
    types::MutexLock lock(mu_);
    worker_gone_ = true;
  }
  void disarm() {
    types::MutexLock lock(mu_);
    armed_ = false;
  }
  bool armed() const {
    types::MutexLock lock(mu_);
    return armed_;
  }

 private:
  void wake_locked() REQUIRES(mu_) {
    if (armed_) return;
    armed_ = true;
    // A deadline already past fires at once. "Now" would not: the stack
    // rounds deadlines up to the next millisecond and leaves them to its
    // timer thread, which cost each message about 0.6 ms on average.
    alarm_.Set(&cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), wake_tag_);
  }

  grpc::CompletionQueue& cq_;
  Tag* const wake_tag_;
  mutable types::Mutex mu_;
  std::deque<ClientMsg> queue_ GUARDED_BY(mu_);
  bool armed_ GUARDED_BY(mu_) = false;  // an alarm is pending on cq_
  bool tx_closed_ GUARDED_BY(mu_) = false;
  bool worker_gone_ GUARDED_BY(mu_) = false;
  grpc::Alarm alarm_ GUARDED_BY(mu_);
};

}  // namespace ostrel::controlplane::detail

#endif  // OSTREL_CONTROLPLANE_SRC_GRPC_INBOX_H_
