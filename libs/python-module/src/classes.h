// The five classes of the _core module. They derive from object, cannot be
// instantiated or subclassed from Python, and are created once, during module
// initialisation, in the module's attribute order. Their type objects live for
// the rest of the process so that the module's functions can make instances.
#ifndef OSTREL_PYTHON_MODULE_CLASSES_H_
#define OSTREL_PYTHON_MODULE_CLASSES_H_

#include <Python.h>

namespace ostrel::py {

struct Classes {
  PyObject* session = nullptr;
  PyObject* agent_result = nullptr;
  PyObject* episode = nullptr;
  PyObject* gate_info = nullptr;
  PyObject* chunk = nullptr;
};

// The classes, once add_classes has succeeded.
const Classes& classes();

// Creates the classes and adds them to `module` as Session, AgentResult,
// Episode, GateInfo and Chunk, in that order. Returns false with a Python
// exception set at the first failure.
bool add_classes(PyObject* module);

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_CLASSES_H_
