/*
 * Keeps the first exception raised by a signal handler during a wait, and raises it later once the
 * call has the interpreter lock back.
 */
#include "interrupt.h"

#include <utility>

namespace ostrel::py {

void PendingInterrupt::check_signals() {
  if (PyErr_CheckSignals() == 0) return;
  // An exception is already pending, so this new one is cleared and the first one stands.
  if (pending()) {
    PyErr_Clear();
    return;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  type_ = PyRef::steal(type);
  value_ = PyRef::steal(value);
  traceback_ = PyRef::steal(traceback);
}

runtime::Interrupt PendingInterrupt::during(GilRelease& nogil) {
  // The lambda holds this and nogil by reference, so it must not outlive either of them.
  return [this, &nogil] {
    nogil.with_lock_back([this] { check_signals(); });
    return pending();
  };
}

std::nullptr_t PendingInterrupt::raise() {
  // Handing the references to PyErr_Restore empties the fields, so pending() becomes false again.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  return nullptr;
}

}  // namespace ostrel::py
