// The Session methods that drive a session the way a remote console and a
// control plane would (testing_loopback sessions only). They live in their
// own file and join the Session class's method table at initialisation.
#ifndef OSTREL_PYTHON_MODULE_TESTING_HOOKS_H_
#define OSTREL_PYTHON_MODULE_TESTING_HOOKS_H_

#include <Python.h>

#include <span>

namespace ostrel::py {

// Method definitions appended to the Session class's own, in this order.
// Each receives the Session object as self (see session.h for its state).
std::span<const PyMethodDef> testing_methods();

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_TESTING_HOOKS_H_
