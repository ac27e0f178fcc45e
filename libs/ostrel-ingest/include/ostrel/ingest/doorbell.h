// Doorbell: lets one thread sleep until any of several sources has something
// for it, instead of polling them in turn.
//
// The waiter reads rings() first, then looks at every source, and waits with
// the value it read only when all of them were empty: a ring between the read
// and the wait ends the wait at once, so no wake-up is lost. A channel rings
// its receiver's doorbell on every send and when its last sender goes
// (Receiver::ring_on_send).
//
// Ownership: shared by the waiter and every source that rings it (hence
// shared_ptr). Thread safety: any thread may ring; any thread may wait. One
// mutex, held for an increment or a comparison; ring() may be called under
// another lock (a channel's), so a waiter must never take that lock while it
// holds this one (it holds this one only inside wait).
#ifndef OSTREL_INGEST_DOORBELL_H_
#define OSTREL_INGEST_DOORBELL_H_

#include <chrono>
#include <cstdint>

#include "ostrel/types/mutex.h"

namespace ostrel::ingest {

// What a channel rings on every send and on its last sender's going
// (Receiver::ring_on_send). ring() is called under the channel's lock: it
// must not wait, and may take only locks that are never held while that
// channel's is taken.
class Bell {
 public:
  virtual ~Bell() = default;
  virtual void ring() = 0;
};

class Doorbell final : public Bell {
 public:
  Doorbell() = default;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // The number of rings so far; read before looking at the sources.
  std::uint64_t rings() const {
    types::MutexLock lock(mu_);
    return rings_;
  }

  void ring() override {
    {
      types::MutexLock lock(mu_);
      ++rings_;
    }
    cv_.notify_all();
  }

  // Waits until rings() differs from `seen`.
  void wait(std::uint64_t seen) const {
    types::MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return rings_ != seen; });
  }

  // The same, giving up after `timeout`. True when rung.
  template <typename Rep, typename Period>
  bool wait_for(std::uint64_t seen, std::chrono::duration<Rep, Period> timeout) const {
    types::MutexLock lock(mu_);
    return cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return rings_ != seen; });
  }

 private:
  mutable types::Mutex mu_;
  mutable types::CondVar cv_;
  std::uint64_t rings_ GUARDED_BY(mu_) = 0;
};

}  // namespace ostrel::ingest

#endif  // OSTREL_INGEST_DOORBELL_H_
