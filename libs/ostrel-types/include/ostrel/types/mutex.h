// Mutex, MutexLock and CondVar: std::mutex, a scoped lock and
// std::condition_variable under the names clang's lock analysis knows
// (thread_annotations.h). libstdc++'s own carry no annotations, so a field
// GUARDED_BY a std::mutex could never be checked.
//
// Each is the standard type inside and costs nothing more, bar MutexLock's
// flag for an early unlock(), which the compiler drops where it is never
// called.
//
//   types::MutexLock lock(mu_);
//   cv_.wait(lock, [&]() REQUIRES(mu_) { return !queue_.empty(); });
//
// Thread safety: as the standard types.
#ifndef OSTREL_TYPES_MUTEX_H_
#define OSTREL_TYPES_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "ostrel/types/thread_annotations.h"

namespace ostrel::types {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction, or until unlock().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go before the end of the scope; the lock is not taken again.
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable waited on under a MutexLock. The predicate runs with
// the mutex held, so a lambda reading guarded fields says REQUIRES(mu).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Pred>
  void wait(MutexLock& lock, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    cv_.wait(held.lock, std::move(pred));
  }

  // False when the time ran out with `pred` still false.
  template <class Rep, class Period, class Pred>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    return cv_.wait_for(held.lock, timeout, std::move(pred));
  }

  template <class Clock, class Duration, class Pred>
  bool wait_until(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Pred pred)
      NO_THREAD_SAFETY_ANALYSIS {
    Adopted held(lock);
    return cv_.wait_until(held.lock, deadline, std::move(pred));
  }

 private:
  // The held std::mutex as the standard wait wants it, handed back (still
  // held) to the MutexLock on the way out, a throwing predicate included.
  struct Adopted {
    explicit Adopted(MutexLock& l) : lock(l.mu_.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_MUTEX_H_
