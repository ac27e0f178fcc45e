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

// The flags every class of the module shares (GC support is added per class).
constexpr unsigned kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

// The end of every tp_dealloc: frees the instance's memory and releases its
// reference to its (heap) type. Call after the instance's own fields are gone.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_CLASSES_H_
