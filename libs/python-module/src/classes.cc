#include "classes.h"


#include "py.h"

namespace ostrel::py {

namespace {

Classes g_classes;  // written once during initialisation, under the interpreter lock

constexpr char kAgentResultDoc[] =
    "The outcome of one agent-driven episode, as Session.agent() returns it.\n\n"
    "A verbatim record of what the runtime reported; it computes nothing. outcome is \"success\",\n"
    "\"failure\", \"abort\" or \"aborted_retake\"; episode_id is the episode's id; recording_ref is the\n"
    "control plane's opaque recording reference, or None; detail is the plane's last word on the\n"
    "task (a denial's reason or a completion's summary), empty when none arrived.";

constexpr char kGateInfoDoc[] =
    "What the last Episode.gate() call decided, as the core computed it.\n\n"
    "kind is \"pass\", \"substitute\", \"blend\", \"noop\" or \"hold\". provenance names the source of the\n"
    "action (\"policy\", \"teleop\", \"agent\" or custom:NAME; None on hold), progress is a blend's\n"
    "progress in [0, 1], gripper the gripper command that rode along, and part the declared part\n"
    "the action addressed (None for the whole robot).";

constexpr char kChunkDoc[] =
    "One dispatched chunk, as the send callable receives it.\n\n"
    "steps is a list of (values, gripper, offset_ns) tuples; values is a float64 ndarray of the\n"
    "declared action space's width with two departures from that width: a gripper-only step\n"
    "(\"hold the arm, move the gripper\") whose array is empty and whose gripper is set, and, on a\n"
    "Composite declaration, a dict of the step's rows keyed by declared part, so that a command for\n"
    "one arm of a two-arm cell can say which arm it commands. The two compose, so a gripper-only\n"
    "step on such a declaration is a dict whose parts all map to empty arrays. provenance is\n"
    "\"policy\", \"teleop\", \"agent\" or \"custom:\" followed by the custom name; seq is the chunk's\n"
    "sequence number.";

// Shells for now: no instance state, no constructor reachable from Python.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

PyType_Slot g_no_slots[] = {{0, nullptr}};
PyType_Slot g_agent_result_slots[] = {{Py_tp_doc, const_cast<char*>(kAgentResultDoc)}, {0, nullptr}};
PyType_Slot g_gate_info_slots[] = {{Py_tp_doc, const_cast<char*>(kGateInfoDoc)}, {0, nullptr}};
PyType_Slot g_chunk_slots[] = {{Py_tp_doc, const_cast<char*>(kChunkDoc)}, {0, nullptr}};

PyType_Spec spec(const char* name, PyType_Slot* slots) {
  return PyType_Spec{name, static_cast<int>(sizeof(PyObject)), 0, kFlags, slots};
}

}  // namespace

const Classes& classes() { return g_classes; }

bool add_classes(PyObject* module) {
  struct Entry {
    const char* attribute;
    PyType_Spec spec;
    PyObject** slot;
  };
  static Entry entries[] = {
      {"Session", spec("ostrel._core.Session", g_no_slots), &g_classes.session},
      {"AgentResult", spec("ostrel._core.AgentResult", g_agent_result_slots), &g_classes.agent_result},
      {"Episode", spec("ostrel._core.Episode", g_no_slots), &g_classes.episode},
      {"GateInfo", spec("ostrel._core.GateInfo", g_gate_info_slots), &g_classes.gate_info},
      {"Chunk", spec("ostrel._core.Chunk", g_chunk_slots), &g_classes.chunk},
  };
  for (auto& e : entries) {
    PyRef type = PyRef::steal(PyType_FromSpec(&e.spec));
    if (!type) return false;
    if (PyModule_AddObjectRef(module, e.attribute, type.get()) < 0) return false;
    *e.slot = type.release();  // kept for the life of the process
  }
  return true;
}

}  // namespace ostrel::py
