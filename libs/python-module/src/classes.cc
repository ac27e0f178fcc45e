/*
 * Builds the module's classes from their type specs, in the order of the table in add_classes, and
 * adds each one to the module under its attribute name. Each type object is also stored in
 * g_classes, which classes() hands to the code that makes instances.
 */
#include "classes.h"

#include "py.h"
#include "session.h"
#include "values.h"

namespace ostrel::py {

namespace {

Classes g_classes;  // written once during initialisation, under the interpreter lock

}  // namespace

const Classes& classes() { return g_classes; }

bool add_classes(PyObject* module) {
  struct Entry {
    const char* attribute;
    PyType_Spec* spec;
    PyObject** slot;
  };
  const Entry entries[] = {
      {"Session", session_spec(), &g_classes.session},
      {"AgentResult", agent_result_spec(), &g_classes.agent_result},
      {"Episode", episode_spec(), &g_classes.episode},
      {"GateInfo", gate_info_spec(), &g_classes.gate_info},
      {"Chunk", chunk_spec(), &g_classes.chunk},
  };
  for (const Entry& e : entries) {
    // PyType_FromSpec returns a new reference. If adding the type to the module fails, the PyRef
    // drops it, and the type's slot in g_classes stays null.
    PyRef type = PyRef::steal(PyType_FromSpec(e.spec));
    if (!type) return false;
    // PyModule_AddObjectRef takes its own reference, so the module and g_classes each hold one.
    if (PyModule_AddObjectRef(module, e.attribute, type.get()) < 0) return false;
    *e.slot = type.release();  // kept for the life of the process
  }
  return true;
}

}  // namespace ostrel::py
