// The tripwire evaluator and its thread, "ostrel-tripwire".
//
// Once per period the thread reads the latest observation snapshot from an
// ObsSource, evaluates every declared tripwire against it at the clock's
// current time, and hands each tripwire that NEWLY fires to a TripwireSink:
// a tripwire requests its verb once per crossing and is re-armed when its
// condition clears. A period without a snapshot evaluates nothing and leaves
// the fire-once state as it was, so with no snapshot ever published nothing
// fires, not even ObservationStale.
//
// The evaluator is written against three interfaces (the clock, the source
// and the sink); the session supplies adapters over the gate's observation
// cell and its verb dispatcher, tests supply fakes.
//
// Detail texts of the fires, by condition:
//   JointLimitMargin  "joint 2 at 1.4500 rad within limit margin"
//                     (the first joint outside its band; 4 decimals)
//   ForceOver         "force 12.3 N over 10.0 N" (1 decimal each)
//   ObservationStale  "observation stale by 150000000 ns"
//   WorkspaceBox      "ee at [1.5, 0.0, -0.25] outside workspace box"
// The box's coordinates are each written in their shortest round-trip
// decimal form, with ".0" added to a whole number written without an
// exponent, so reading the text back gives the exact doubles. A comparison
// with NaN is never a crossing: a NaN position, force or coordinate never
// fires (other joints of the same snapshot are still examined).
#ifndef OSTREL_TRIPWIRE_EVALUATOR_H_
#define OSTREL_TRIPWIRE_EVALUATOR_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/tripwire/snapshot.h"
#include "ostrel/tripwire/tripwire.h"
#include "ostrel/types/mutex.h"
#include "ostrel/types/time.h"

namespace ostrel::tripwire {

// Where the evaluator reads observations from. latest() is called once per
// period on the evaluator thread; it must not block for long (the session's
// source copies the newest snapshot out of a lock-free slot).
class ObsSource {
 public:
  virtual ~ObsSource() = default;
  // The newest snapshot, or nothing when none was published yet.
  virtual std::optional<ObsSnapshot> latest() = 0;
};

// Where the evaluator hands its requests. request() is called on the
// evaluator thread, once per crossing of each tripwire, in declaration
// order; it must not block for long (the session's sink queues a verb
// request or sets the dispatcher's estop flag).
class TripwireSink {
 public:
  virtual ~TripwireSink() = default;
  virtual void request(TripwireFire fire) = 0;
};

// Stops the evaluator thread. A token is a handle on one shared flag,
// initially unset: copies share the flag, which lives until the last copy is
// gone. shutdown() also wakes a thread waiting in wait_for(), so the
// evaluator ends at once rather than at the end of its period.
//
// Thread safety: every member may be called from any thread.
class ShutdownToken {
 public:
  // A fresh, unset flag.
  ShutdownToken();
  // Copies share the flag. There is deliberately no move: a moved-from
  // token would have no flag, so moving copies.
  ShutdownToken(const ShutdownToken&) = default;
  ShutdownToken& operator=(const ShutdownToken&) = default;

  // Sets the flag (idempotent) and wakes every wait_for().
  void shutdown() const;
  bool is_shutdown() const;
  // Waits until `timeout` has passed or the flag is set, whichever comes
  // first; returns is_shutdown(). A non-positive timeout only tests the flag.
  bool wait_for(std::chrono::nanoseconds timeout) const;

 private:
  struct State {
    // Stored with release by shutdown(), loaded with acquire by
    // is_shutdown(); it publishes nothing but itself. The mutex orders it
    // against the condition variable's waiters so no wake-up is lost; it
    // guards no field (the flag is read without it).
    std::atomic<bool> flag{false};
    types::Mutex mu;
    types::CondVar cv;
  };
  // Shared between the session (which trips it) and the evaluator thread.
  std::shared_ptr<State> state_;
};

// Evaluates a fixed list of tripwires. The thread body run() is the only
// user of an Evaluator once spawn_evaluator has moved it onto its thread;
// evaluate() is a pure function of the declarations and may be called from
// any thread.
class Evaluator {
 public:
  // `clock` must not be null. `period` is the wait between evaluations.
  Evaluator(std::vector<Tripwire> tripwires, std::shared_ptr<const types::Clock> clock,
            std::chrono::nanoseconds period, ShutdownToken token);

  // The fires of `snapshot` at session time `now_ns`, in declaration order,
  // at most one per tripwire, each stamped with now_ns. Allocates only the
  // detail texts of the fires (and the list itself past Fires::kInline).
  Fires evaluate(const ObsSnapshot& snapshot, std::int64_t now_ns) const;

  // The evaluator loop: until the token is set, read the source, evaluate,
  // hand newly firing tripwires to the sink, wait one period. The fire-once
  // state is local to one run. Returns when the token is set, tested before
  // each evaluation and woken out of the wait.
  void run(ObsSource& source, TripwireSink& sink) const;

 private:
  std::vector<Tripwire> tripwires_;
  std::shared_ptr<const types::Clock> clock_;
  std::chrono::nanoseconds period_;
  ShutdownToken token_;
};

// The operating system refused to start the evaluator thread.
struct SpawnError {
  // "spawn tripwire evaluator"
  std::string message() const;
  bool operator==(const SpawnError&) const = default;
};

// Starts the thread "ostrel-tripwire" running Evaluator::run with the given
// collaborators, which it owns until it ends. The thread ends once `token`
// is shut down; the caller joins the returned handle after that. `clock`,
// `source` and `sink` must not be null. The session uses a 10 ms period.
std::expected<std::thread, SpawnError> spawn_evaluator(std::vector<Tripwire> tripwires,
                                                       std::shared_ptr<const types::Clock> clock,
                                                       std::unique_ptr<ObsSource> source,
                                                       std::unique_ptr<TripwireSink> sink,
                                                       std::chrono::nanoseconds period,
                                                       ShutdownToken token);

}  // namespace ostrel::tripwire

#endif  // OSTREL_TRIPWIRE_EVALUATOR_H_
