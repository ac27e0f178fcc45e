/*
 * Python methods on Session that drive a session the way a remote console and a control plane
 * would, on loopback sessions only. Each one runs inside guarded, binds its arguments with
 * Args::bind, gets the SessionState from self, and checks that the session carries a loopback far
 * end. It then either pushes a protobuf message through the far end or calls a SessionTesting
 * entry on the runtime session. Any failure returns null with a Python exception set. The teleop
 * and chunk counters in SessionState number the pushed packets, and the table at the end reaches
 * the Session class through testing_methods.
 */
#include "testing_hooks.h"

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrays.h"
#include "convert.h"
#include "interrupt.h"
#include "ostrel/runtime/session_testing.h"
#include "ostrel/types/action.h"
#include "ostrel/types/provenance.h"
#include "ostrel/v0/control.pb.h"
#include "ostrel/v0/media.pb.h"
#include "session.h"

namespace ostrel::py {

namespace {

// The one RuntimeError text every hook raises when the session was built without a loopback far
// end.
constexpr std::string_view kNoLoopback =
    "test hooks require ostrel.create_session(..., testing_loopback=True) (loopback media plane)";

// The actor kind a hook's source or actor string names; exact and
// case-sensitive, so "Teleop" is a custom actor.
types::ActorKind actor_kind_of(std::string_view text) {
  if (text == "teleop") return types::ActorKind::Teleoperator;
  if (text == "agent") return types::ActorKind::Agent;
  return types::ActorKind::Custom;
}

// True when the session carries a loopback far end; otherwise raises.
bool require_far_end(SessionState& state) {
  // Only the presence of the far end matters here. Hooks that push through it look it up again in
  // far_end_push.
  const bool present = runtime::SessionTesting::loopback(state.session).has_value();
  if (!present) raise_runtime_error(kNoLoopback);
  return present;
}

// Pushes `message` on `topic` through the far end. A media error raises
// RuntimeError with its text.
bool far_end_push(SessionState& state, media::DataTopic topic, const google::protobuf::MessageLite& message) {
  // Looked up again rather than passed in, so a caller that skipped require_far_end still gets the
  // same loopback error.
  std::optional<media::LoopbackFarEnd> far_end = runtime::SessionTesting::loopback(state.session);
  if (!far_end) {
    raise_runtime_error(kNoLoopback);
    return false;
  }
  // A failed push becomes a RuntimeError carrying the MediaError's message. Returning false with
  // the exception set lets callers return null at once.
  const std::expected<void, media::MediaError> pushed = far_end->push(topic, message);
  if (!pushed) {
    raise_runtime_error(pushed.error().message());
    return false;
  }
  return true;
}

// camera is the hook's only argument; the docstring gives no default for it.
constexpr Param kFramesParams[] = {{"camera", true}};

// Returns an empty list, not an error, when no frame carries the named track. Every call copies
// the far end's whole frame list and keeps the matches in the order frames() gives them.
PyObject* frames(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("_testing_frames", kFramesParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto camera = bound->str(0);
    if (!camera) return nullptr;
    SessionState& state = session_state(self);
    const std::optional<media::LoopbackFarEnd> far_end = runtime::SessionTesting::loopback(state.session);
    if (!far_end) return raise_runtime_error(kNoLoopback);
    const std::vector<media::LoopbackFrame> all = far_end->frames();
    // The list is owned by a PyRef, so an early return after a failed bytes object or append frees
    // it.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const media::LoopbackFrame& frame : all) {
      if (frame.track != *camera) continue;
      const media::SharedBytes& bytes = frame.frame.bytes;
      // Each frame's bytes are copied into a new Python bytes object.
      PyRef item = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<Py_ssize_t>(bytes.size())));
      if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

constexpr Param kEngageParams[] = {{"claim_id", true}, {"source", true}};

// Argument errors are raised before the missing-loopback error, so a bad call on a non-loopback
// session reports its arguments first.
PyObject* engage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("_testing_engage", kEngageParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto claim = bound->str(0);
    if (!claim) return nullptr;
    auto source = bound->str(1);
    if (!source) return nullptr;
    SessionState& state = session_state(self);
    if (!require_far_end(state)) return nullptr;
    // The source string is both the actor's name and, through actor_kind_of, its kind. For
    // example, "teleop" grants to a Teleoperator named "teleop", while "console-2" grants to a
    // Custom actor named "console-2".
    runtime::SessionTesting::grant_and_engage(state.session, types::ClaimId(std::string(*claim)),
                                              types::SharedStr(*source), actor_kind_of(*source));
    Py_RETURN_NONE;
  });
}

constexpr Param kReleaseParams[] = {{"claim_id", true}};

PyObject* release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("_testing_release", kReleaseParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto claim = bound->str(0);
    if (!claim) return nullptr;
    SessionState& state = session_state(self);
    if (!require_far_end(state)) return nullptr;
    // Whether claim_id is actually held is left to release_claim; no check is made here.
    runtime::SessionTesting::release_claim(state.session, types::ClaimId(std::string(*claim)));
    Py_RETURN_NONE;
  });
}

constexpr Param kPushTeleopParams[] = {{"values", true}, {"gripper"}};

PyObject* push_teleop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("_testing_push_teleop", kPushTeleopParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    FloatVec values;
    // values is read into a FloatVec before any session check, so a non-numeric input fails even
    // on a non-loopback session.
    if (!values.read((*bound)[0], "_testing_push_teleop", "values")) return nullptr;
    std::optional<double> gripper;
    if (!bound->optional_float(1, gripper)) return nullptr;
    SessionState& state = session_state(self);
    if (!require_far_end(state)) return nullptr;

    // Numbered before the length check: a refused call uses up its number.
    const std::uint64_t n = state.teleop_seq.fetch_add(1, std::memory_order_seq_cst);
    const std::span<const double> v = values.span();
    if (v.size() > 6) return raise_value_error("push_teleop takes at most 6 values (linear xyz + angular xyz)");
    // Missing components read as 0. For example, values [0.1, 0.2] give a linear part of (0.1,
    // 0.2, 0) and an angular part of (0, 0, 0).
    const auto at = [&](std::size_t i) { return i < v.size() ? v[i] : 0.0; };

    v0::TeleopStreamPacket packet;
    // The client timestamp is the sequence number itself, not a clock reading. For example, the
    // first call sends seq 1 and t_client_ns 1. A number above the int64 maximum sends t_client_ns
    // 0.
    packet.set_t_client_ns(n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                               ? static_cast<std::int64_t>(n)
                               : 0);
    packet.set_seq(n);
    // Every packet claims the clutch is engaged and carries exactly one target, whose part is
    // never set.
    packet.set_clutch_engaged(true);
    v0::PartTarget* target = packet.add_targets();
    v0::Twist* twist = target->mutable_twist();
    twist->mutable_linear()->set_x(at(0));
    twist->mutable_linear()->set_y(at(1));
    twist->mutable_linear()->set_z(at(2));
    twist->mutable_angular()->set_x(at(3));
    twist->mutable_angular()->set_y(at(4));
    twist->mutable_angular()->set_z(at(5));
    // With no gripper argument the field is left unset, not set to 0.
    if (gripper) target->set_gripper(*gripper);
    // The packet goes out on the TeleopPose topic through the far end, so it takes the same media
    // path a console's packet would.
    if (!far_end_push(state, media::DataTopic::TeleopPose, packet)) return nullptr;
    Py_RETURN_NONE;
  });
}

constexpr Param kPushChunkParams[] = {{"values", true}, {"part"}, {"gripper"}, {"offset_ns"}};

// Unlike push_teleop, the chunk bypasses the media far end and goes straight to
// push_intervention_chunk. The loopback check is still required.
PyObject* push_chunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("_testing_push_chunk", kPushChunkParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    FloatVec values;
    if (!values.read((*bound)[0], "_testing_push_chunk", "values")) return nullptr;
    std::optional<std::string_view> part;
    std::optional<double> gripper;
    std::int64_t offset_ns = 0;
    // The three optional arguments are parsed in order, and the first failure stops the chain.
    // offset_ns defaults to 0.
    if (!bound->optional_str(1, part) || !bound->optional_float(2, gripper) || !bound->int64_or(3, 0, offset_ns)) {
      return nullptr;
    }
    SessionState& state = session_state(self);
    if (!require_far_end(state)) return nullptr;
    // space is null when the robot declares no action space, and unflatten_action needs it.
    if (!state.space) return raise_runtime_error("the session's robot declares no action space");

    // A missing part is passed as "", which addresses the whole robot. A shape that does not fit
    // the declared space comes back as an error, and its message becomes a ValueError.
    auto action = types::unflatten_action(values.span(), gripper, part.value_or(""), *state.space);
    if (!action) return raise_value_error(action.error().message());
    action->set_t_offset_ns(offset_ns);

    v0::ActionChunk chunk;
    // The number is drawn only after validation, so, unlike teleop packets, a refused chunk uses
    // up no number. The first accepted chunk gets seq 1.
    chunk.set_seq(state.chunk_seq.fetch_add(1, std::memory_order_seq_cst));
    // Every test chunk carries the same fixed source id.
    chunk.set_source_id("ostrel.testing");
    *chunk.add_actions() = std::move(*action);
    runtime::SessionTesting::push_intervention_chunk(state.session, chunk);
    Py_RETURN_NONE;
  });
}

constexpr Param kWindowEngageParams[] = {{"claim_id", true}, {"actor", true}};

PyObject* reset_window_engage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("_testing_reset_window_engage", kWindowEngageParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto claim = bound->str(0);
    if (!claim) return nullptr;
    auto actor = bound->str(1);
    if (!actor) return nullptr;
    SessionState& state = session_state(self);
    if (!require_far_end(state)) return nullptr;
    // Same grant-and-engage shape as engage, except the claim engages the open reset window. The
    // actor name and kind follow the same actor_kind_of mapping.
    runtime::SessionTesting::reset_window_engage(state.session, types::ClaimId(std::string(*claim)),
                                                 types::SharedStr(*actor), actor_kind_of(*actor));
    Py_RETURN_NONE;
  });
}

constexpr Param kWindowCompleteParams[] = {{"claim_id", true}, {"ok", true}, {"verified"}};

PyObject* reset_window_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("_testing_reset_window_complete", kWindowCompleteParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto claim = bound->str(0);
    if (!claim) return nullptr;
    bool ok = false;
    // ok is required, so the default of false passed to boolean_or is never what a caller sees.
    if (!bound->boolean_or(1, false, ok)) return nullptr;
    fsm::Verification verification = fsm::Verification::Absent;
    // The verification stays Absent unless object_or_null yields an object. strict_bool then maps
    // True to Passed and False to Failed.
    if (PyObject* verified = bound->object_or_null(2)) {
      const std::optional<bool> flag = strict_bool(verified);
      if (!flag) {
        // strict_bool reports failure in two ways: with an exception already set, which
        // propagates, or without one, for a non-bool value. The second case becomes a TypeError
        // naming the passed object's type.
        if (PyErr_Occurred() != nullptr) return nullptr;
        return raise_type_error("_testing_reset_window_complete() argument 'verified' must be bool or None, not " +
                                type_name(verified));
      }
      verification = *flag ? fsm::Verification::Passed : fsm::Verification::Failed;
    }
    SessionState& state = session_state(self);
    if (!require_far_end(state)) return nullptr;
    runtime::SessionTesting::reset_window_complete(state.session, types::ClaimId(std::string(*claim)), ok,
                                                   verification);
    Py_RETURN_NONE;
  });
}

constexpr Param kMarkDoneParams[] = {{"outcome"}, {"reason"}};

PyObject* mark_done(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("_testing_mark_done", kMarkDoneParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    std::string_view outcome_text;
    std::string_view reason;
    // outcome defaults to "success" and reason defaults to the empty string.
    if (!bound->str_or(0, "success", outcome_text) || !bound->str_or(1, "", reason)) return nullptr;
    SessionState& state = session_state(self);
    if (!require_far_end(state)) return nullptr;
    // The outcome text is parsed only after the loopback check, so a non-loopback session reports
    // that first. A null return relies on parse_outcome having set the exception.
    const std::optional<fsm::TerminalOutcome> outcome = parse_outcome(outcome_text);
    if (!outcome) return nullptr;
    // From the status: an agent-driven episode has no Episode object to end.
    const runtime::Status status = state.session.status();
    if (!status.episode_id) return raise_runtime_error("no live episode for a MARK_DONE to address");
    // The lock is released while it waits: reset hooks and verbs may need it.
    auto ended = call_interruptibly([&](const runtime::Interrupt& interrupt) {
      // reason is copied into a std::string because terminate_episode takes ownership of the text.
      return state.session.terminate_episode(*status.episode_id, *outcome, std::string(reason), interrupt);
    });
    // An empty result means the wait ended with a Python exception already set. A present one
    // holds terminate_episode's result, whose error raise_error turns into a Python exception.
    if (!ended) return nullptr;
    if (!*ended) return raise_error(ended->error());
    Py_RETURN_NONE;
  });
}

// Every entry uses the fastcall convention. The "name($self, ...)\n--\n\n" head of each docstring
// is the form CPython exposes as the method's text signature.
const PyMethodDef kTestingMethods[] = {
    {"_testing_frames", fastcall<frames>(), kFastcall,
     "_testing_frames($self, camera)\n--\n\n"
     "PRIVATE/UNSTABLE: the frames the camera's uplink pushed to the loopback media plane, as a list\n"
     "of bytes in publish order."},
    {"_testing_engage", fastcall<engage>(), kFastcall,
     "_testing_engage($self, claim_id, source)\n--\n\n"
     "PRIVATE/UNSTABLE: grant claim_id to source and engage it, as a plane claim directive would.\n"
     "source \"teleop\" is a teleoperator, \"agent\" an agent, anything else a custom actor."},
    {"_testing_release", fastcall<release>(), kFastcall,
     "_testing_release($self, claim_id)\n--\n\n"
     "PRIVATE/UNSTABLE: release claim_id."},
    {"_testing_push_teleop", fastcall<push_teleop>(), kFastcall,
     "_testing_push_teleop($self, values, gripper=None)\n--\n\n"
     "PRIVATE/UNSTABLE: push one teleoperator twist (linear xyz, angular xyz; missing values are 0)\n"
     "on the loopback media plane's pose topic, as a console would."},
    {"_testing_push_chunk", fastcall<push_chunk>(), kFastcall,
     "_testing_push_chunk($self, values, part=None, gripper=None, offset_ns=0)\n--\n\n"
     "PRIVATE/UNSTABLE: push a one-step intervention chunk through the plane's chunk intake. Empty\n"
     "values with a gripper push the gripper-only shape; part names a declared part (None or \"\" is\n"
     "the whole robot). Dropped while no claim is held."},
    {"_testing_reset_window_engage", fastcall<reset_window_engage>(), kFastcall,
     "_testing_reset_window_engage($self, claim_id, actor)\n--\n\n"
     "PRIVATE/UNSTABLE: grant claim_id to actor and engage the open reset window with it."},
    {"_testing_mark_done", fastcall<mark_done>(), kFastcall,
     "_testing_mark_done($self, outcome=\"success\", reason=\"\")\n--\n\n"
     "PRIVATE/UNSTABLE: end the live episode as a plane MARK_DONE directive would; returns once it\n"
     "reached its terminal phase."},
    {"_testing_reset_window_complete", fastcall<reset_window_complete>(), kFastcall,
     "_testing_reset_window_complete($self, claim_id, ok, verified=None)\n--\n\n"
     "PRIVATE/UNSTABLE: complete the engaged reset window; verified None leaves the verification\n"
     "absent."},
};

}  // namespace

// The span views a static array, so it stays valid for the life of the process.
std::span<const PyMethodDef> testing_methods() { return kTestingMethods; }

}  // namespace ostrel::py
