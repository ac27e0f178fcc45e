// Mirror: the session's status snapshot, shared by every thread.
//
// The reducer alone owns the state machine; every other thread (the session
// and episode handles, the pumps, the camera uplink, the agent-run call)
// learns the session's state from one Status value kept here behind a mutex,
// and waits on its condition variable for the state it needs. Readers always
// take a whole copy and work on the copy, so nobody holds the lock while doing
// anything slow.
//
// Writers own disjoint fields: the reducer writes the ReducerStatus part after
// every accepted input (update); the plane pump writes the feature flags, the
// reset progress and the agent task; Session::shutdown sets shutdown, which
// stays set. Every write that changes the status wakes all waiters (they
// wait for different predicates).
//
// Every wait also ends once shutdown is set, so no caller can hang past
// shutdown; the returned copy then shows shutdown true.
//
// Ownership: created once per session and shared by reference count among its
// threads and handles; it outlives the reducer.
// Thread safety: every member may be called from any thread. One mutex, held
// only for one assignment or one copy; no other lock is taken under it and no
// code outside this class runs under it (predicates aside, which must be
// cheap and must not call back into the mirror).
#ifndef OSTREL_RUNTIME_MIRROR_H_
#define OSTREL_RUNTIME_MIRROR_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ingest/doorbell.h"
#include "ostrel/runtime/status.h"
#include "ostrel/types/mutex.h"

namespace ostrel::runtime {

class Mirror {
 public:
  Mirror() = default;
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  // A copy of the current status.
  Status read() const;

  // Reducer: replaces the reducer-owned fields in one critical section; wakes
  // the waiters only when they differ from those shown.
  void update(const ReducerStatus& snapshot);
  // Reducer: the episode shown has ended and its files are about to be
  // written; the next update clears it.
  void set_closing();
  // Plane pump: the accepted feature flags of the current connection.
  void set_features(bool stills_enabled, bool parts_enabled);
  void set_reset_progress(ResetProgressStatus progress);
  void set_agent_task(AgentTaskStatus task);
  // Session::shutdown. Idempotent. Rings every doorbell registered with
  // ring_on_shutdown, after the write.
  void set_shutdown();
  // For a thread that sleeps on a doorbell rather than on the mirror: rings
  // `bell` once shutdown is set (at once when it already is).
  void ring_on_shutdown(std::shared_ptr<ingest::Doorbell> bell);

  // Waits until pred(status) holds or shutdown is set; returns the copy taken
  // then. pred runs under the mirror's lock.
  template <class Pred>
  Status wait_until(Pred&& pred) const {
    types::MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return status_.shutdown || pred(static_cast<const Status&>(status_)); });
    return status_;
  }

  // The same, giving up after `timeout` (nothing then). For callers that must
  // stay responsive (the Python layer checks signals between slices) and for
  // tests.
  template <class Pred>
  std::optional<Status> wait_until_for(Pred&& pred, std::chrono::nanoseconds timeout) const {
    types::MutexLock lock(mu_);
    if (!cv_.wait_for(lock, timeout,
                      [&]() REQUIRES(mu_) { return status_.shutdown || pred(static_cast<const Status&>(status_)); })) {
      return std::nullopt;
    }
    return status_;
  }

  // The predicates of the session's waits (Session::start_episode_with,
  // terminate_episode, run_agent), which wait on them whole or in slices.
  //
  // Before opening: no episode is ending, neither in its post-reset nor
  // closing. A new episode is never opened during the previous one's
  // post-reset, and an opener who saw the previous one's files (a manifest
  // line) waits the moment until the mirror shows that episode TERMINAL.
  static bool settled(const Status& s);
  // After opening `id`: the mirror shows `id` in READY or TERMINAL (ready,
  // or ended by a failed reset). A mirror still showing the previous episode
  // keeps the caller waiting.
  static bool opened(const Status& s, const types::EpisodeId& id);
  // Terminate and run_agent: `id` is TERMINAL or no longer the current
  // episode (another id, or none), which ends the wait at once.
  static bool ended(const Status& s, const types::EpisodeId& id);

  // Waits until ended(status, id) or shutdown.
  Status wait_ended(const types::EpisodeId& id) const {
    return wait_until([&](const Status& s) { return ended(s, id); });
  }

 private:
  // Assigns under the lock, then wakes every waiter.
  template <class Fn>
  void write(Fn&& fn) {
    {
      types::MutexLock lock(mu_);
      fn(status_);
    }
    cv_.notify_all();
  }

  mutable types::Mutex mu_;
  mutable types::CondVar cv_;
  Status status_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<ingest::Doorbell>> shutdown_bells_ GUARDED_BY(mu_);  // rung unlocked
};

}  // namespace ostrel::runtime

#endif  // OSTREL_RUNTIME_MIRROR_H_
