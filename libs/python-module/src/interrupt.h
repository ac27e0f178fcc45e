// Ctrl-C during the calls that wait on the session.
//
// A call that waits releases the interpreter lock, so Python cannot run its
// signal handlers on that thread meanwhile. PendingInterrupt runs them
// between slices of the wait instead (the runtime's Interrupt, or the agent
// run's own slices) and keeps the exception a handler raised
// (KeyboardInterrupt) until the call can raise it.
//
// Used on one thread, the one making the call.
#ifndef OSTREL_PYTHON_MODULE_INTERRUPT_H_
#define OSTREL_PYTHON_MODULE_INTERRUPT_H_

#include <Python.h>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "ostrel/runtime/session.h"
#include "py.h"

namespace ostrel::py {

class PendingInterrupt {
 public:
  bool pending() const { return static_cast<bool>(type_); }

  // Runs the pending signal handlers (the lock held) and keeps the exception
  // one raised; an exception raised while another is pending is dropped.
  void check_signals();

  // The runtime's Interrupt for a wait inside `nogil` on this thread: takes
  // the lock back for check_signals() and asks to stop once an exception is
  // pending.
  runtime::Interrupt during(GilRelease& nogil);

  // Raises the pending exception; returns nullptr for the entry point.
  std::nullptr_t raise();

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// Makes a call that waits on the session: `call` runs with the interpreter
// lock released and is given the Interrupt that runs the signal handlers
// between slices. Returns its result, or nothing with the exception a
// handler raised (KeyboardInterrupt) set.
template <typename Call>
auto call_interruptibly(Call&& call) -> std::optional<std::invoke_result_t<Call, const runtime::Interrupt&>> {
  PendingInterrupt interrupt;
  std::optional<std::invoke_result_t<Call, const runtime::Interrupt&>> result;
  {
    GilRelease nogil;
    result.emplace(std::forward<Call>(call)(interrupt.during(nogil)));
  }
  if (interrupt.pending()) {
    interrupt.raise();
    return std::nullopt;
  }
  return result;
}

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_INTERRUPT_H_
