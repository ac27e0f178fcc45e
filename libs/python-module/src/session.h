// The Session and Episode classes: the Python faces of a runtime session and
// of one of its episodes.
//
// A Session object owns a SessionState, which it shares (by reference count)
// with the module's exit hook: at interpreter exit every live session is shut
// down before the interpreter goes away. An Episode object owns its runtime
// episode handle, which keeps the runtime session alive too.
//
// Dropping the last runtime handle joins the session's threads, which may be
// inside the integrator's callables waiting for the interpreter lock: both
// classes release the lock while they drop their handles. Once the exit hook
// gave up on a session whose threads would not stop (a verb blocked for good),
// handles are never dropped again: they are left to the process's end.
//
// Methods are called with the interpreter lock held; SessionState members
// note their own thread safety.
#ifndef OSTREL_PYTHON_MODULE_SESSION_H_
#define OSTREL_PYTHON_MODULE_SESSION_H_

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "ostrel/runtime/session.h"
#include "ostrel/types/action.h"
#include "ostrel/types/mutex.h"
#include "ostrel/types/space.h"
#include "py.h"
#include "verbs.h"

namespace ostrel::py {

struct SessionState {
  explicit SessionState(runtime::Session s) : session(std::move(s)) {}

  // Shuts the runtime session down once (later calls return at once). Call
  // without the interpreter lock when the interpreter is usable.
  void shutdown_once();

  runtime::Session session;  // any thread
  // Set by the first shutdown (a call, destruction or the exit hook); never
  // cleared. seq_cst exchange: exactly one caller shuts down.
  std::atomic<bool> shut_down{false};

  // Fixed at creation.
  std::shared_ptr<const types::ActionSpace> space;
  std::shared_ptr<const types::PartsLayout> layout;

  // Sequence numbers of the test hooks; each fetch_add (seq_cst) hands out one
  // number, so two Python threads never get the same one.
  std::atomic<std::uint64_t> teleop_seq{1};
  std::atomic<std::uint64_t> chunk_seq{1};
};

struct SessionObject {
  PyObject_HEAD
  // Heap-allocated so that the object's memory stays plain C; null only
  // while the object is being made or after its handles were dropped.
  std::shared_ptr<SessionState>* state;
};

// The state of a Session instance (the caller checked the type).
inline SessionState& session_state(PyObject* self) { return **reinterpret_cast<SessionObject*>(self)->state; }

PyType_Spec* session_spec();
PyType_Spec* episode_spec();

// A new Session object for a session just built; registers it with the exit
// hook. Takes `state` over on success only: on failure the caller still owns
// it (and drops it without the interpreter lock).
PyRef new_session(std::shared_ptr<SessionState>& state);

// A new Episode object for an episode just opened.
PyRef new_episode(runtime::Episode episode, std::shared_ptr<const types::PartsLayout> layout);

// True once the exit hook gave up on a session whose threads would not stop:
// runtime handles are then never dropped (dropping one could wait forever).
bool handles_abandoned();

// Drops `handles` (runtime handles, possibly the session's last) from a
// tp_dealloc: with the interpreter lock released while the interpreter is
// usable, directly otherwise, and never once handles_abandoned().
template <typename T>
void drop_handles(T* handles) {
  if (handles == nullptr || handles_abandoned()) return;  // left to the process's end
  if (interpreter_usable()) {
    GilRelease nogil;
    delete handles;
  } else {
    delete handles;
  }
}

// Registers the exit hook (atexit) that shuts every live session down.
// Called once during module initialisation.
bool register_exit_hook();

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_SESSION_H_
