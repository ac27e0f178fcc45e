// PyInit__core and the module's functions.
#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "classes.h"
#include "convert.h"
#include "log_bridge.h"
#include "ostrel/runtime/builder.h"
#include "ostrel/types/action.h"
#include "ostrel/types/debug.h"
#include "ostrel/types/json.h"
#include "ostrel/types/space.h"
#include "py.h"
#include "session.h"
#include "verbs.h"

namespace ostrel::py {
namespace {

// The optional transports, one slot each; FEATURES keeps those compiled in.
struct Feature {
  const char* name;
  bool compiled_in;
};
// Only entries with compiled_in true reach the FEATURES frozenset built by make_features. With
// livekit false here, FEATURES holds just "grpc".
constexpr Feature kFeatures[] = {
    {"grpc", true},      // the gRPC control-plane transport
    {"livekit", false},  // the connected media plane
};

constexpr Param kJsonParams[] = {{"json", true}};

// Parses and validates the declaration but builds no session. A parse error or a from_pb error is
// raised, and None is returned when both succeed.
PyObject* validate_robot_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("validate_robot_json", kJsonParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto text = bound->json_text(0);
    if (!text) return nullptr;
    auto robot = parse_robot_json(*text);
    if (!robot) return nullptr;
    if (auto domain = types::RobotDescription::from_pb(*robot); !domain) return raise_error(domain.error());
    Py_RETURN_NONE;
  });
}

// Decodes exactly as validate_robot_json does, then re-encodes the parsed message. from_pb is not
// called, so an invalid declaration that still parses is returned as JSON.
PyObject* robot_json_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("robot_json_roundtrip", kJsonParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto text = bound->json_text(0);
    if (!text) return nullptr;
    auto robot = parse_robot_json(*text);
    if (!robot) return nullptr;
    auto json = types::message_to_json("ostrel.v0.RobotDescription", *robot);
    if (!json) return raise_error(json.error());
    return to_str(*json).release();
  });
}

// The order here is the order of CreateArg below, and the position a caller may pass each argument
// in. Only project and robot_json are required.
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

// create_session's arguments by position in kCreateSessionParams.
enum CreateArg : std::size_t {
  kProject,
  kRobotJson,
  kSend,
  kHold,
  kResume,
  kHome,
  kEstop,
  kEstopHardware,
  kEstopLatencyBoundNs,
  kRecordingDir,
  kHandoffKind,
  kHandoffNs,
  kLeaseEnforcement,
  kTestingLoopback,
  // The four pre-reset parameters occupy slots 14 to 17, so kPostReset is 18, kResetVerification
  // 22 and kMediaToken 26. read_session_reset reads them at offsets 0 to 3 from its first slot.
  kPreReset,   // kind, hook, prompt, timeout
  kPostReset = kPreReset + 4,
  kResetVerification = kPostReset + 4,
  kTransportUrl,
  kTransportToken,
  kMediaUrl,
  kMediaToken,
};
// Catches a parameter added to or removed from the table without a matching enumerator. Both sizes
// are 27 here, below Args::kMaxParams (32).
static_assert(kMediaToken + 1 == std::size(kCreateSessionParams));

// create_session's arguments once each has the right type; the verbs stay
// in Args.
struct SessionArgs {
  // The string_view fields point into the argument str objects and are valid only while the call's
  // arguments are alive. robot_json is owned because json_text may have built it with json.dumps.
  std::string_view project;
  std::string robot_json;
  bool estop_hardware = false;
  std::optional<std::int64_t> estop_latency_bound_ns;
  std::optional<std::string> recording_dir;
  std::string_view handoff_kind;
  std::int64_t handoff_ns = 0;
  std::string_view lease_enforcement;
  bool testing_loopback = false;
  ResetArgs pre;
  ResetArgs post;
  std::string_view reset_verification;
  std::optional<std::string_view> transport_url;
  std::optional<std::string_view> transport_token;
  std::optional<std::string_view> media_url;
  std::optional<std::string_view> media_token;
};

// Reads the arguments of one reset phase (kind at `first`).
bool read_session_reset(const Args& a, std::size_t first, std::string_view phase, ResetArgs& out) {
  // The hook is taken as is (None counts as absent). Kind defaults to "none" and the timeout to
  // kDefaultResetTimeoutNs when omitted.
  out.phase = phase;
  out.hook = a.object_or_null(first + 1);
  return a.str_or(first, "none", out.kind) && a.optional_str(first + 2, out.prompt) &&
         a.int64_or(first + 3, kDefaultResetTimeoutNs, out.timeout_ns);
}

// Every argument's type, in order; false with the TypeError set.
bool read_session_args(const Args& a, SessionArgs& out) {
  // project and robot_json are read first because the builder's constructor and configure_session
  // need them.
  auto project = a.str(kProject);
  if (!project) return false;
  out.project = *project;
  auto robot_json = a.json_text(kRobotJson);
  if (!robot_json) return false;
  out.robot_json = std::move(*robot_json);
  // The && chain stops at the first wrong argument, so the TypeError set is the one for the
  // earliest failing parameter. The verb callables are not read here; control_registry takes them
  // as objects.
  return a.boolean_or(kEstopHardware, false, out.estop_hardware) &&
         a.optional_int64(kEstopLatencyBoundNs, out.estop_latency_bound_ns) &&
         a.optional_path(kRecordingDir, out.recording_dir) && a.str_or(kHandoffKind, "hold_first", out.handoff_kind) &&
         a.int64_or(kHandoffNs, 0, out.handoff_ns) && a.str_or(kLeaseEnforcement, "advisory", out.lease_enforcement) &&
         a.boolean_or(kTestingLoopback, false, out.testing_loopback) &&
         read_session_reset(a, kPreReset, "pre_reset", out.pre) &&
         read_session_reset(a, kPostReset, "post_reset", out.post) &&
         a.str_or(kResetVerification, "blocking", out.reset_verification) &&
         a.optional_str(kTransportUrl, out.transport_url) && a.optional_str(kTransportToken, out.transport_token) &&
         a.optional_str(kMediaUrl, out.media_url) && a.optional_str(kMediaToken, out.media_token);
}

// What the Python session object keeps beside the runtime session.
struct SessionExtras {
  // The Python layer's own copy of the declared space, for converting
  // actions; the builder reports a missing or invalid one.
  std::shared_ptr<const types::ActionSpace> space;
  std::shared_ptr<const types::PartsLayout> layout;
};

// The declaration and the policies the arguments name, given to the builder;
// false with the Python error set.
bool configure_session(const SessionArgs& args, runtime::SessionBuilder& builder, SessionExtras& extras) {
  // Each parse step raises its own error and returns false before anything reaches the builder. A
  // bad argument therefore leaves the builder unconfigured.
  auto robot = parse_robot_json(args.robot_json);
  if (!robot) return false;
  auto handoff = parse_handoff(args.handoff_kind, args.handoff_ns);
  if (!handoff) return false;
  auto lease = parse_lease_enforcement(args.lease_enforcement);
  if (!lease) return false;
  std::optional<runtime::ResetSpec> pre_reset;
  std::optional<runtime::ResetSpec> post_reset;
  if (!parse_reset(args.pre, pre_reset) || !parse_reset(args.post, post_reset)) return false;
  auto optimistic = parse_optimistic_verification(args.reset_verification);
  if (!optimistic) return false;
  // The space is copied out before robot is moved into the builder at 311. A from_pb failure just
  // leaves extras empty.
  if (robot->has_action_space()) {
    if (auto converted = types::ActionSpace::from_pb(robot->action_space())) {
      extras.space = std::make_shared<const types::ActionSpace>(std::move(*converted));
      extras.layout = types::PartsLayout::of(*extras.space);
    }
  }
  // robot is moved in here, so it cannot be read after this line.
  builder.robot(std::move(*robot));
  builder.handoff(*handoff);
  builder.lease_enforcement(*lease);
  builder.optimistic_reset_verification(*optimistic);
  if (args.recording_dir) builder.recording_dir(std::filesystem::path(*args.recording_dir));
  if (pre_reset) builder.pre_reset(std::move(*pre_reset));
  if (post_reset) builder.post_reset(std::move(*post_reset));
  return true;
}

// The transports the arguments wire, given to the builder: the control plane
// and the testing loopback media plane. False with the Python error set.
bool wire_transports(const SessionArgs& args, runtime::SessionBuilder& builder) {
  // Any media_url raises, because this build carries no livekit transport (see kFeatures).
  if (args.media_url) {
    raise_runtime_error(
        "media_url requires a ostrel-sdk built with the `livekit` feature; this build has none — install the "
        "teleop extra: pip install 'ostrel-sdk[teleop]' (see ostrel._native.FEATURES)");
    return false;
  }
  if (args.transport_token && !args.transport_url) {
    raise_value_error("transport_token was given without transport_url");
    return false;
  }
  // Reached only without media_url, since a media_url has already raised above. Any media_token
  // therefore raises here.
  if (args.media_token) {
    raise_value_error("media_token was given without media_url");
    return false;
  }
  if (args.transport_url) {
    std::optional<std::string> token;
    if (args.transport_token) token = std::string(*args.transport_token);
    // The token is copied into an owned string because the builder keeps it beyond this call. A
    // nullopt token means the control plane is wired without one.
    if (auto wired = builder.grpc_control_plane(*args.transport_url, std::move(token)); !wired) {
      // The URL is refused with InvalidEndpoint only; its cause names the fault.
      const auto* invalid = wired.error().get_if<controlplane::PlaneError::InvalidEndpoint>();
      raise_value_error("transport_url=" + types::debug_quote(*args.transport_url) + ": " +
                        (invalid ? invalid->cause : wired.error().message()));
      return false;
    }
  }
  // The loopback media plane is independent of transport_url and may be combined with it.
  if (args.testing_loopback) builder.loopback_media();
  return true;
}

// Registers only the verbs given and not None. Each callable is wrapped by make_send or make_unit.
// send also gets the parts layout, which is null when the declaration has no convertible action
// space.
runtime::ControlRegistry control_registry(const Args& a, const SessionArgs& args,
                                          std::shared_ptr<const types::PartsLayout> layout) {
  runtime::ControlRegistry control;
  if (PyObject* send = a.object_or_null(kSend)) control.send = make_send(send, std::move(layout));
  if (PyObject* hold = a.object_or_null(kHold)) control.hold = make_unit(hold);
  if (PyObject* resume = a.object_or_null(kResume)) control.resume = make_unit(resume);
  if (PyObject* home = a.object_or_null(kHome)) control.home = make_unit(home);
  // The estop registration carries the hardware flag and the optional latency bound read by
  // read_session_args, defaulting to false and none.
  if (PyObject* estop = a.object_or_null(kEstop)) {
    control.estop = runtime::EstopRegistration{make_unit(estop), args.estop_hardware, args.estop_latency_bound_ns};
  }
  return control;
}

// Builds the session without the interpreter lock and wraps it in its Python
// object. Drops the builder either way.
PyObject* start_session(std::optional<runtime::SessionBuilder>& builder, SessionExtras extras) {
  // Kept in an optional so that the result, built while the lock is released, can be inspected
  // after the lock is taken back.
  std::optional<std::expected<runtime::Session, runtime::RuntimeError>> built;
  {
    GilRelease nogil;  // build starts threads and may wait on them
    built.emplace(builder->build());
    // The builder is dropped before the lock is retaken because it owns the adapters, whose
    // release takes the lock.
    builder.reset();
  }
  if (!*built) {
    // The error is copied out of the expected before raising; raise_error then sets the Python
    // exception.
    runtime::RuntimeError error = built->error();
    return raise_error(error);
  }
  // The session is moved into shared state that the Python object shares. The Python-side space
  // and layout are attached before the object is created.
  auto state = std::make_shared<SessionState>(std::move(**built));
  state->space = std::move(extras.space);
  state->layout = std::move(extras.layout);
  PyRef session = new_session(state);
  if (!session) {
    GilRelease nogil;  // dropping the only handle shuts the session down
    state.reset();
  }
  return session.release();
}

// Order of work: bind and type-check every argument, configure and wire the builder, register the
// verbs, then build without the lock. Any step that fails returns null with its exception set.
PyObject* create_session(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("create_session", kCreateSessionParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    SessionArgs session_args;
    if (!read_session_args(*bound, session_args)) return nullptr;
    // Held in an optional so that it can be dropped without the interpreter
    // lock (it owns the adapters, whose release takes the lock).
    std::optional<runtime::SessionBuilder> builder(std::in_place, std::string(session_args.project));
    SessionExtras extras;
    if (!configure_session(session_args, *builder, extras) || !wire_transports(session_args, *builder)) {
      return nullptr;
    }
    // extras.layout is passed by copy; it is moved into the session state later, in start_session.
    builder->control(control_registry(*bound, session_args, extras.layout));
    // extras is moved into start_session, which also drops the builder.
    return start_session(builder, std::move(extras));
  });
}

// The text before "\n--\n\n" in each docstring is the signature CPython exposes as
// __text_signature__. The all-null entry ends the table.
PyMethodDef g_functions[] = {
    {"create_session", fastcall<create_session>(), kFastcall,
     "create_session(project, robot_json, send=None, hold=None, resume=None, home=None, estop=None, "
     "estop_hardware=False, estop_latency_bound_ns=None, recording_dir=None, handoff_kind=\"hold_first\", "
     "handoff_ns=0, lease_enforcement=\"advisory\", testing_loopback=False, pre_reset_kind=\"none\", "
     "pre_reset_hook=None, pre_reset_prompt=None, pre_reset_timeout_ns=..., post_reset_kind=\"none\", "
     "post_reset_hook=None, post_reset_prompt=None, post_reset_timeout_ns=..., reset_verification=\"blocking\", "
     "transport_url=None, transport_token=None, media_url=None, media_token=None)\n--\n\n"
     "Build and connect a robot session.\n\n"
     "Every argument is plain data. robot_json is the robot declaration in the canonical proto3 JSON\n"
     "mapping of ostrel.v0.RobotDescription (see validate_robot_json), as text or as a dict.\n"
     "recording_dir is a str or os.PathLike; the manifest names each sidecar by recording_dir joined\n"
     "with its file name, so a relative directory gives relative paths. The verb callables (send, hold,\n"
     "resume, home, estop) are invoked only on the session's verb-dispatch thread. transport_url and\n"
     "media_url, with tokens minted by the control plane (never by this module), wire the connected\n"
     "build; naming a transport this build does not carry raises instead of silently degrading to an\n"
     "offline session. FEATURES shows which transports are present. The two timeouts default to\n"
     "600000000000 ns (10 minutes)."},
    {"validate_robot_json", fastcall<validate_robot_json>(), kFastcall,
     "validate_robot_json(json)\n--\n\n"
     "Check a robot declaration without starting a session.\n\n"
     "Parses json (a str, or a dict written as JSON text with json.dumps) as the canonical proto3\n"
     "JSON mapping of ostrel.v0.RobotDescription and validates it with the same rules a session\n"
     "applies. Returns None when both succeed. Raises ValueError with the underlying message on\n"
     "either failure: \"json: ...\" with the line and column for malformed JSON, or the validation\n"
     "message, such as \"invalid rate_hz: must be > 0 at the top level\"."},
    {"robot_json_roundtrip", fastcall<robot_json_roundtrip>(), kFastcall,
     "robot_json_roundtrip(json)\n--\n\n"
     "Return the canonical proto3 JSON of what was understood of a robot declaration.\n\n"
     "Decodes json (a str or a dict) exactly as validate_robot_json and create_session do, then\n"
     "writes the result back as compact canonical JSON (lowerCamelCase names, enums by name, 64-bit\n"
     "integers as strings, defaults omitted). Decoding tolerates unknown fields, because the schema only ever grows; so\n"
     "validation alone cannot show that a key you wrote landed in a field: a misspelled key is dropped\n"
     "in silence and the declaration still validates. Round-tripping shows it: a key that survives\n"
     "is a field, a key that vanishes never was one. This function does not run the validation.\n"
     "Raises ValueError when the declaration cannot be read."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1 keeps the module's state global, so CPython does not support re-initialising it in
// sub-interpreters. m_methods is null because init adds g_functions itself after add_classes.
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

// Returns a null PyRef with the exception set if creating the set or any name fails. The set under
// construction is released when set goes out of scope.
PyRef make_features() {
  // PySet_Add may fill a frozenset only while it is brand new and unshared, as it is here.
  PyRef set = PyRef::steal(PyFrozenSet_New(nullptr));
  if (!set) return {};
  for (const Feature& f : kFeatures) {
    if (!f.compiled_in) continue;
    PyRef name = to_str(f.name);
    if (!name || PySet_Add(set.get(), name.get()) < 0) return {};
  }
  return set;
}

// Each failure returns null with the exception set, and the partial module is released through its
// PyRef. The log bridge is installed last, after the exit hook is registered.
PyObject* init() {
  PyRef module = PyRef::steal(PyModule_Create(&g_module));
  if (!module) return nullptr;
  if (!add_classes(module.get())) return nullptr;
  if (PyModule_AddFunctions(module.get(), g_functions) < 0) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", runtime::SessionBuilder::kVersion) < 0) return nullptr;
  PyRef features = make_features();
  if (!features || PyModule_AddObjectRef(module.get(), "FEATURES", features.get()) < 0) return nullptr;
  // Must run before any thread can be stopped by the interpreter's exit, so it precedes the exit
  // hook and the log bridge, which hand work to runtime threads.
  prime_unwinder();
  if (!register_exit_hook()) return nullptr;
  install_log_bridge();
  return module.release();
}

}  // namespace
}  // namespace ostrel::py

// CPython finds the module's entry point by the name PyInit_ followed by the module name "_core".
// extern "C" with default visibility keeps the symbol findable. guarded turns any C++ exception
// from init into a Python exception.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
  return ostrel::py::guarded([] { return ostrel::py::init(); });
}
