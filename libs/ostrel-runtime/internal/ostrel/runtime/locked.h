// LockedCell<T>: one value behind its own mutex, for the few session values
// that one thread writes and another reads or takes (the task text of the
// episode being opened, the gate-record ring handed from the episode handle
// to the reducer).
//
// Thread safety: every member may be called from any thread; the lock is held
// only for one assignment, copy or exchange, and a replaced value is
// destroyed after the lock is released.
#ifndef OSTREL_RUNTIME_LOCKED_H_
#define OSTREL_RUNTIME_LOCKED_H_

#include <optional>
#include <string>
#include <utility>

#include "ostrel/gate/gate.h"
#include "ostrel/types/mutex.h"

namespace ostrel::runtime {

template <class T>
class LockedCell {
 public:
  LockedCell() = default;
  explicit LockedCell(T value) : value_(std::move(value)) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  void set(T value) {
    T old = std::move(value);
    {
      types::MutexLock lock(mu_);
      std::swap(old, value_);
    }
  }
  // A copy (copyable T only).
  T get() const {
    types::MutexLock lock(mu_);
    return value_;
  }
  // The value, leaving a default-constructed one behind.
  T take() {
    types::MutexLock lock(mu_);
    return std::exchange(value_, T{});
  }

 private:
  mutable types::Mutex mu_;
  T value_ GUARDED_BY(mu_){};
};

// The task text of the episode being opened: Session::start_episode_with
// writes it before injecting OpenEpisode, the reducer reads it when it
// creates the episode's record.
using TaskCell = LockedCell<std::string>;

// A newly started episode's gate-record ring, handed over by its episode
// handle; the reducer takes it on its next drain.
using RecordHandoff = LockedCell<std::optional<gate::RecordConsumer>>;

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_LOCKED_H_
