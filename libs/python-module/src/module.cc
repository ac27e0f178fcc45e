// PyInit__core and the module's functions.
#include <Python.h>


#include "classes.h"
#include "convert.h"
#include "ostrel/types/json.h"
#include "ostrel/types/space.h"
#include "py.h"

namespace ostrel::py {
namespace {

constexpr char kVersion[] = "0.0.0";

// The optional transports, one slot each; FEATURES keeps those compiled in.
struct Feature {
  const char* name;
  bool compiled_in;
};
constexpr Feature kFeatures[] = {
    {"grpc", true},      // the gRPC control-plane transport
    {"livekit", false},  // the connected media plane
};

constexpr Param kJsonParams[] = {{"json", true}};

PyObject* validate_robot_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("validate_robot_json", kJsonParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto text = bound->str(0);
    if (!text) return nullptr;
    auto robot = parse_robot_json(*text);
    if (!robot) return nullptr;
    if (auto domain = types::RobotDescription::from_pb(*robot); !domain) return raise_error(domain.error());
    Py_RETURN_NONE;
  });
}

PyObject* robot_json_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("robot_json_roundtrip", kJsonParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto text = bound->str(0);
    if (!text) return nullptr;
    auto robot = parse_robot_json(*text);
    if (!robot) return nullptr;
    auto json = types::message_to_json("ostrel.v0.RobotDescription", *robot);
    if (!json) return raise_error(json.error());
    return to_str(*json).release();
  });
}

constexpr Param kCreateSessionParams[] = {
    {"project", true},
    {"robot_json", true},
    {"send"},
    {"hold"},
    {"resume"},
    {"home"},
    {"estop"},
    {"estop_hardware"},
    {"estop_latency_bound_ns"},
    {"recording_dir"},
    {"handoff_kind"},
    {"handoff_ns"},
    {"lease_enforcement"},
    {"testing_loopback"},
    {"pre_reset_kind"},
    {"pre_reset_hook"},
    {"pre_reset_prompt"},
    {"pre_reset_timeout_ns"},
    {"post_reset_kind"},
    {"post_reset_hook"},
    {"post_reset_prompt"},
    {"post_reset_timeout_ns"},
    {"reset_verification"},
    {"transport_url"},
    {"transport_token"},
    {"media_url"},
    {"media_token"},
};

PyObject* create_session(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("create_session", kCreateSessionParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    if (!bound->str(0)) return nullptr;
    auto robot_json = bound->str(1);
    if (!robot_json) return nullptr;
    if (!parse_robot_json(*robot_json)) return nullptr;
    return raise_runtime_error("sessions are not available yet: this build of ostrel has no session runtime");
  });
}

template <auto F>
PyCFunction fastcall() {
  // METH_FASTCALL | METH_KEYWORDS functions are stored under the generic
  // PyCFunction type and called with their real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef g_functions[] = {
    {"create_session", fastcall<create_session>(), METH_FASTCALL | METH_KEYWORDS,
     "create_session(project, robot_json, send=None, hold=None, resume=None, home=None, estop=None, "
     "estop_hardware=False, estop_latency_bound_ns=None, recording_dir=None, handoff_kind=\"hold_first\", "
     "handoff_ns=0, lease_enforcement=\"advisory\", testing_loopback=False, pre_reset_kind=\"none\", "
     "pre_reset_hook=None, pre_reset_prompt=None, pre_reset_timeout_ns=..., post_reset_kind=\"none\", "
     "post_reset_hook=None, post_reset_prompt=None, post_reset_timeout_ns=..., reset_verification=\"blocking\", "
     "transport_url=None, transport_token=None, media_url=None, media_token=None)\n--\n\n"
     "Build and connect a robot session.\n\n"
     "Every argument is plain data. robot_json is the robot declaration in the canonical proto3 JSON\n"
     "mapping of ostrel.v0.RobotDescription (see validate_robot_json). The verb callables (send, hold,\n"
     "resume, home, estop) are invoked only on the session's verb-dispatch thread. transport_url and\n"
     "media_url, with tokens minted by the control plane (never by this module), wire the connected\n"
     "build; naming a transport this build does not carry raises instead of silently degrading to an\n"
     "offline session. FEATURES shows which transports are present. The two timeouts default to\n"
     "600000000000 ns (10 minutes).\n\n"
     "Sessions are not available in this build yet: after checking project and robot_json this\n"
     "raises RuntimeError."},
    {"validate_robot_json", fastcall<validate_robot_json>(), METH_FASTCALL | METH_KEYWORDS,
     "validate_robot_json(json)\n--\n\n"
     "Check a robot declaration without starting a session.\n\n"
     "Parses json (a str) as the canonical proto3 JSON mapping of ostrel.v0.RobotDescription and\n"
     "validates it with the same rules a session applies. Returns None when both succeed. Raises\n"
     "ValueError with the underlying message on either failure: \"json: ...\" with the line and\n"
     "column for malformed JSON, or the validation message, such as\n"
     "\"invalid rate_hz: must be > 0 at the top level\"."},
    {"robot_json_roundtrip", fastcall<robot_json_roundtrip>(), METH_FASTCALL | METH_KEYWORDS,
     "robot_json_roundtrip(json)\n--\n\n"
     "Return the canonical proto3 JSON of what was understood of a robot declaration.\n\n"
     "Decodes json exactly as validate_robot_json and create_session do, then writes the result back\n"
     "as compact canonical JSON (lowerCamelCase names, enums by name, 64-bit integers as strings,\n"
     "defaults omitted). Decoding tolerates unknown fields, because the schema only ever grows; so\n"
     "validation alone cannot show that a key you wrote landed in a field: a misspelled key is dropped\n"
     "in silence and the declaration still validates. Round-tripping shows it: a key that survives\n"
     "is a field, a key that vanishes never was one. This function does not run the validation.\n"
     "Raises ValueError when the declaration cannot be read."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Native core of the ostrel robot SDK.",
    -1,
    nullptr,  // functions are added after the classes, in attribute order
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyRef make_features() {
  PyRef set = PyRef::steal(PyFrozenSet_New(nullptr));
  if (!set) return {};
  for (const Feature& f : kFeatures) {
    if (!f.compiled_in) continue;
    PyRef name = to_str(f.name);
    if (!name || PySet_Add(set.get(), name.get()) < 0) return {};
  }
  return set;
}

PyObject* init() {
  PyRef module = PyRef::steal(PyModule_Create(&g_module));
  if (!module) return nullptr;
  if (!add_classes(module.get())) return nullptr;
  if (PyModule_AddFunctions(module.get(), g_functions) < 0) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", kVersion) < 0) return nullptr;
  PyRef features = make_features();
  if (!features || PyModule_AddObjectRef(module.get(), "FEATURES", features.get()) < 0) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace ostrel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
  return ostrel::py::guarded([] { return ostrel::py::init(); });
}
