// The gRPC worker's wake-up from the client's channel. Thread safety: see
// the class.
#ifndef OSTREL_CONTROLPLANE_SRC_GRPC_WAKE_H_
#define OSTREL_CONTROLPLANE_SRC_GRPC_WAKE_H_

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include "grpc_core.h"
#include "ostrel/ingest/doorbell.h"
#include "ostrel/types/mutex.h"

namespace ostrel::controlplane::detail {

// Rung by the client's channel on every send and on the client's going (so
// under the channel's lock, on the client's thread), and by the worker
// itself: posts the wake tag on the worker's completion queue, at most one
// at a time. The worker then takes what the channel holds.
class WakeAlarm final : public ingest::Bell {
 public:
  WakeAlarm(grpc::CompletionQueue& cq, Tag* wake_tag) : cq_(cq), wake_tag_(wake_tag) {}

  void ring() override EXCLUDES(mu_) {
    types::MutexLock lock(mu_);
    if (armed_) return;
    armed_ = true;
    // A deadline already past fires at once. "Now" would not: the stack
    // rounds deadlines up to the next millisecond and leaves them to its
    // timer thread, which cost each message about 0.6 ms on average.
    alarm_.Set(&cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), wake_tag_);
  }

  // Worker: the wake tag came back; the next ring posts it again. Called
  // before the worker looks at the channel, so a send after that look
  // always wakes it.
  void disarm() {
    types::MutexLock lock(mu_);
    armed_ = false;
  }
  // Worker: whether the wake tag is still to come back.
  bool armed() const {
    types::MutexLock lock(mu_);
    return armed_;
  }

 private:
  grpc::CompletionQueue& cq_;
  Tag* const wake_tag_;
  mutable types::Mutex mu_;  // taken under the channel's lock, never the other way round
  bool armed_ GUARDED_BY(mu_) = false;  // the wake tag is pending on cq_
  grpc::Alarm alarm_ GUARDED_BY(mu_);
};

}  // namespace ostrel::controlplane::detail

#endif  // OSTREL_CONTROLPLANE_SRC_GRPC_WAKE_H_
