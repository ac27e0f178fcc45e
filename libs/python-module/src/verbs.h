// The integrator's Python callables as the runtime's verbs and reset hooks.
//
// The runtime calls PySend, PyUnit and the reset-hook adapter from its own
// threads ("ostrel-verbs", "ostrel-reset-hooks", or a Python thread inside
// Session.start_episode with the interpreter lock released). Each call
// attaches to the interpreter, takes the interpreter lock for that one call
// and gives it back; no Python exception ever reaches the runtime: a verb's
// exception becomes its failure text (py_err_repr), a hook's is written to the
// unraisable-exception hook.
//
// Once the interpreter is unusable (finalising() or not initialised) nothing
// is called: verbs fail with "Python interpreter unavailable" and hooks report
// (false, None). A call that is still running in Python when the interpreter
// finalises parks its thread (py.h), so the runtime never sees it return.
//
// Ownership: each adapter holds a strong reference to its callable, shared
// between the verb registry or reset declaration and the threads that call it,
// and releases it under the interpreter lock when the last holder drops it
// (the reference is left alone once the interpreter is unusable).
#ifndef OSTREL_PYTHON_MODULE_VERBS_H_
#define OSTREL_PYTHON_MODULE_VERBS_H_

#include <Python.h>

#include <memory>
#include <string>

#include "ostrel/runtime/reset.h"
#include "ostrel/runtime/control.h"
#include "ostrel/types/action.h"

namespace ostrel::py {

// The failure text of the exception set on this thread, which is cleared:
// repr() of it, or "<type name>: <str()>" when repr() raises. Needs the
// interpreter lock and a set exception.
std::string py_err_repr();

std::shared_ptr<runtime::SendVerb> make_send(PyObject* callable, std::shared_ptr<const types::PartsLayout> layout);
std::shared_ptr<runtime::UnitVerb> make_unit(PyObject* callable);
std::shared_ptr<runtime::ResetHook> make_reset_hook(PyObject* hook);

// The Python value of a step's values: a new float64 array, or with a layout
// the dict of the layout's split (ValueError when it does not split). Shared
// by the send adapter and Episode.gate.
PyObject* step_values(std::span<const double> values, const std::optional<types::SharedStr>& part,
                      const types::PartsLayout* layout);

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_VERBS_H_
