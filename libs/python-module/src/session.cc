/*
 * Exposes a runtime session to Python as the Session class. Each method binds its Python
 * arguments, converts them into runtime requests and calls the shared runtime::Session, releasing
 * the GIL around every wait so hooks and other Python threads can run. Each created session is
 * recorded in a weak-pointer registry. An atexit hook flags every session as shut down, then shuts
 * them down on a helper thread and waits at most kExitGrace. If the wait runs out, a process-wide
 * flag makes later tp_dealloc calls skip shutdown and deletion entirely. session_spec() must be
 * called before the type is created from the spec, because it fills in the method slot.
 */
#include "session.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "arrays.h"
#include "classes.h"
#include "convert.h"
#include "interrupt.h"
#include "ostrel/ingest/thread.h"
#include "ostrel/types/error.h"
#include "testing_hooks.h"
#include "values.h"

namespace ostrel::py {

namespace {

// How long the exit hook waits for the live sessions to shut down. Their
// threads normally end within a few milliseconds; only a verb or hook blocked
// in the integrator's code holds them longer, and then the process must still
// exit.
constexpr auto kExitGrace = std::chrono::seconds(1);

// Set by the exit hook when it gave up waiting; read by every tp_dealloc.
// seq_cst: stored before the hook returns to the finalising interpreter.
std::atomic<bool> g_abandoned{false};

// The sessions the exit hook shuts down. Only weak references, so a
// collected Session is not kept alive by the registry.
types::Mutex g_live_mu;
std::vector<std::weak_ptr<SessionState>> g_live GUARDED_BY(g_live_mu);

// Expired entries are pruned on each registration, so the vector grows only with sessions that are
// still referenced. new_session calls this before it moves the state into the Python object.
void register_live(const std::shared_ptr<SessionState>& state) {
  types::MutexLock lock(g_live_mu);
  std::erase_if(g_live, [](const std::weak_ptr<SessionState>& w) { return w.expired(); });
  g_live.push_back(state);
}

// ---- episode options

// The eight parameters after the required ones of start_episode and agent.
struct OptionSlots {
  // The pre phase takes slots first to first+3 and the post phase first+4 to first+7.
  // start_episode passes {1}, so its pre_reset_kind is slot 1 and post_reset_kind slot 5. agent
  // passes {2}, putting them at slots 2 and 6.
  std::size_t first;  // index of pre_reset_kind
};

// The four raw values of one reset phase. A null hook means the argument was not given, and the
// timeout keeps kDefaultResetTimeoutNs unless one is passed.
struct PhaseArgs {
  std::optional<std::string_view> kind;
  PyObject* hook = nullptr;
  std::optional<std::string_view> prompt;
  std::int64_t timeout_ns = kDefaultResetTimeoutNs;
};

// Reads kind, hook, prompt and timeout from four consecutive slots, stopping with false at the
// first slot that fails to convert.
bool read_phase_args(const Args& a, std::size_t first, PhaseArgs& out) {
  if (!a.optional_str(first, out.kind)) return false;
  out.hook = a.object_or_null(first + 1);
  if (!a.optional_str(first + 2, out.prompt)) return false;
  return a.int64_or(first + 3, kDefaultResetTimeoutNs, out.timeout_ns);
}

// An inherited phase (kind None) stays absent; any kind overrides it for the
// episode, "none" with no reset.
bool parse_phase_override(std::string_view phase, const PhaseArgs& p, runtime::ResetOverride& out) {
  // Cleared first, so that a None kind leaves the override absent even if out already held a
  // value.
  out.reset();
  if (!p.kind) return true;
  std::optional<runtime::ResetSpec> spec;
  // The phase name travels with the four values into parse_reset, which decides whether the
  // combination forms a valid spec.
  if (!parse_reset(ResetArgs{phase, *p.kind, p.hook, p.prompt, p.timeout_ns}, spec)) return false;
  out = std::move(spec);
  return true;
}

// Reads the episode options: every type first, then the pre phase, then the
// post phase.
bool read_episode_options(const Args& a, OptionSlots slots, runtime::EpisodeOptions& out) {
  PhaseArgs pre;
  PhaseArgs post;
  // Both phases are converted before either is parsed, so a bad argument type in any slot is
  // reported ahead of a reset-spec error.
  if (!read_phase_args(a, slots.first, pre) || !read_phase_args(a, slots.first + 4, post)) return false;
  return parse_phase_override("pre_reset", pre, out.pre_reset) &&
         parse_phase_override("post_reset", post, out.post_reset);
}

// Spelled out in both parameter tables; the order of these eight names must match the offsets
// read_phase_args and read_episode_options use.
#define OSTREL_OPTION_PARAMS                                                                                   \
  {"pre_reset_kind"}, {"pre_reset_hook"}, {"pre_reset_prompt"}, {"pre_reset_timeout_ns"}, {"post_reset_kind"}, \
      {"post_reset_hook"}, {"post_reset_prompt"}, { "post_reset_timeout_ns" }

// ---- methods

constexpr Param kStartEpisodeParams[] = {{"task", true}, OSTREL_OPTION_PARAMS};

PyObject* start_episode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("start_episode", kStartEpisodeParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto task = bound->str(0);
    if (!task) return nullptr;
    runtime::EpisodeOptions options;
    // The options follow the single required task parameter, so they start at slot 1.
    if (!read_episode_options(*bound, {1}, options)) return nullptr;
    SessionState& state = session_state(self);
    // The lock is released while it waits: the pre-reset hook may run on this
    // thread and needs it.
    auto opened = call_interruptibly([&](const runtime::Interrupt& interrupt) {
      return state.session.start_episode_with(*task, std::move(options), interrupt);
    });
    if (!opened) return nullptr;
    if (!*opened) return raise_error(opened->error());
    // release() hands the single reference of the new Episode to the caller.
    return new_episode(std::move(**opened), state.layout).release();
  });
}

constexpr Param kAgentParams[] = {{"prompt", true}, {"timeout_ns", true}, OSTREL_OPTION_PARAMS};

#undef OSTREL_OPTION_PARAMS

using AgentRun = std::expected<runtime::AgentOutcome, runtime::RuntimeError>;

// Runs one agent episode on its own thread while this thread polls for the outcome in slices with
// the GIL released. On Ctrl-C it aborts the episode, but it still waits for the run to finish
// before raising.
PyObject* agent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("agent", kAgentParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto prompt = bound->str(0);
    if (!prompt) return nullptr;
    std::int64_t timeout_ns = 0;
    // The required timeout_ns is read through int64_or with a fallback of 0.
    if (!bound->int64_or(1, 0, timeout_ns)) return nullptr;
    runtime::EpisodeOptions options;
    if (!read_episode_options(*bound, {2}, options)) return nullptr;
    // Setting agent_invite is what makes the episode agent-driven; the same prompt text is also
    // passed to run_agent as the task.
    options.agent_invite = fsm::AgentInvite{std::string(*prompt), timeout_ns};

    // Taken by value so the runner thread can capture its own copy of the handle.
    const runtime::Session session = session_state(self).session;
    // The run waits on another thread, which cannot tell who is waiting for it.
    if (auto allowed = session.may_wait("agent"); !allowed) return raise_error(allowed.error());
    // The promise moves into the runner; this thread keeps only the future.
    std::promise<AgentRun> promise;
    std::future<AgentRun> result = promise.get_future();
    std::thread runner;
    try {
      runner = ingest::spawn_named(
          "ostrel-py-agent", [session, prompt = std::string(*prompt), options = std::move(options),
                              promise = std::move(promise)]() mutable {
            try {
              // If run_agent throws, the promise is never set and breaks when the lambda is
              // destroyed, so result.get() below throws future_error.
              promise.set_value(session.run_agent(prompt, std::move(options)));
            } catch (const std::exception&) {
              // The promise breaks: the caller reports a run without an outcome.
            }
          });
    } catch (const std::system_error& e) {
      // Thread creation failure surfaces as std::system_error and is reported with its error
      // code's message.
      return raise_runtime_error("failed to spawn the agent run: " + e.code().message());
    }

    // The run always ends (every runtime wait ends at shutdown), so the
    // runner is joined on every way out, never orphaned.
    struct Joiner {
      std::thread& t;
      ~Joiner() {
        if (!t.joinable()) return;
        GilRelease nogil;
        t.join();
      }
    } joiner{runner};
    // Records a received signal without raising it, so the loop can keep waiting for the run to
    // end.
    PendingInterrupt interrupt;
    for (;;) {
      std::future_status status;
      {
        GilRelease nogil;
        // Each wait lasts at most kInterruptSlice, which bounds how late a Ctrl-C is noticed.
        status = result.wait_for(runtime::kInterruptSlice);
      }
      if (status == std::future_status::ready) break;
      // Signal handlers run here, with the GIL held, between slices.
      interrupt.check_signals();
      if (!interrupt.pending()) continue;
      // Repeated after every slice: the run may not have published its
      // episode yet, or a predecessor's post-reset may still own the status.
      const runtime::Status s = session.status();
      // The abort is requested only once the status shows an agent-invited episode with an id.
      // Until then the check is simply repeated on the next slice, and the loop always waits for
      // the future to be ready.
      if (s.agent_invited && s.episode_id) {
        GilRelease nogil;
        session.terminate_episode(*s.episode_id, fsm::TerminalOutcome::Abort, "keyboard interrupt");
      }
    }
    {
      GilRelease nogil;
      // Joined explicitly once the outcome is ready, so the Joiner's destructor then finds the
      // thread no longer joinable.
      runner.join();
    }
    std::optional<AgentRun> run;
    try {
      // get() throws future_error when the promise was broken; run then stays empty.
      run.emplace(result.get());
    } catch (const std::future_error&) {
      // The runner ended without a result.
    }
    // A pending interrupt takes precedence: KeyboardInterrupt is raised even if the run completed
    // with an outcome.
    if (interrupt.pending()) return interrupt.raise();
    if (!run) return raise_runtime_error("the agent run ended without an outcome");
    if (!*run) return raise_error(run->error());
    return new_agent_result(**run).release();
  });
}

// The GIL is released because shutting down ends the session's threads, which may be waiting to
// enter Python. shutdown_once turns every call after the first into a no-op.
PyObject* shutdown(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SessionState& state = session_state(self);
    {
      GilRelease nogil;
      state.shutdown_once();
    }
    Py_RETURN_NONE;
  });
}

// Leaving a `with` block shuts the session down, whatever ended the block;
// an exception raised in the block goes on (the result is None).
PyObject* exit_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // The three __exit__ arguments are bound only to validate them. Returning None from shutdown
    // leaves any exception from the block propagating.
    if (!Args::bind("__exit__", kExitParams, args, nargs, kwnames)) return nullptr;
    return shutdown(self, nullptr);
  });
}

constexpr Param kPublishFrameParams[] = {{"camera", true}, {"frame", true}};

// A numpy uint8 buffer format.
bool is_u8_format(const char* format) {
  if (format == nullptr) return false;
  const std::string_view f(format);
  return f == "B" || (f.size() == 2 && std::strchr("@=<>|", f[0]) != nullptr && f[1] == 'B');
}

PyObject* publish_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("publish_frame", kPublishFrameParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto camera = bound->str(0);
    if (!camera) return nullptr;
    PyObject* frame = (*bound)[1];
    const Numpy* np = numpy();
    if (np == nullptr) return nullptr;
    constexpr char kNotFrame[] = "frame must be a numpy uint8 ndarray shaped (height, width, 3)";
    // The type check accepts numpy.ndarray and its subclasses; anything else gets the same
    // TypeError message.
    if (!PyObject_TypeCheck(frame, reinterpret_cast<PyTypeObject*>(np->ndarray))) return raise_type_error(kNotFrame);
    Py_buffer view;
    // PyBUF_RECORDS_RO asks for shape, strides and format read-only. If that request fails, its
    // error is cleared and replaced with the uniform frame TypeError.
    if (PyObject_GetBuffer(frame, &view, PyBUF_RECORDS_RO) < 0) {
      PyErr_Clear();
      return raise_type_error(kNotFrame);
    }
    // Releases the buffer on every return once PyObject_GetBuffer has succeeded.
    struct Release {
      Py_buffer* v;
      ~Release() { release_buffer(v); }
    } release{&view};
    if (!is_u8_format(view.format) || view.itemsize != 1 || view.ndim != 3) return raise_type_error(kNotFrame);
    // For example, an RGBA image shaped (480, 640, 4) is rejected with "got [480, 640, 4]".
    if (view.shape[2] != 3) {
      return raise_type_error("frame must be shaped (height, width, 3); got [" + std::to_string(view.shape[0]) +
                              ", " + std::to_string(view.shape[1]) + ", " + std::to_string(view.shape[2]) + "]");
    }
    // Needed because the bytes are copied below as one flat span and read as row-major pixels.
    if (!PyBuffer_IsContiguous(&view, 'C')) {
      return raise_type_error(
          "frame must be a C-contiguous (row-major) numpy array — a Fortran-ordered array passes numpy's own "
          "(layout-agnostic) contiguity check but would transpose the pixel bytes this method assumes; call "
          "numpy.ascontiguousarray(frame) first");
    }
    // A zero-sized array such as (0, 640, 3) has len 0 and passes; only a null pointer with a
    // non-zero length is refused.
    if (view.buf == nullptr && view.len != 0) return raise_type_error("frame must be a contiguous numpy array");
    runtime::RgbFrame rgb;
    // The len bytes are copied, so nothing refers to the numpy buffer after Release runs. For a
    // contiguous (480, 640, 3) frame, len is 921600.
    rgb.pixels = media::SharedBytes::copy_of(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)));
    // The shape values are narrowed to uint32 with static_cast.
    rgb.height = static_cast<std::uint32_t>(view.shape[0]);
    rgb.width = static_cast<std::uint32_t>(view.shape[1]);
    if (auto published = session_state(self).session.publish_frame(*camera, std::move(rgb)); !published) {
      return raise_error(published.error());
    }
    Py_RETURN_NONE;
  });
}

constexpr Param kRecordCameraParams[] = {{"camera", true}, {"fps"}, {"quality"}};
constexpr double kDefaultRecordFps = 10.0;

PyObject* record_camera(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("record_camera", kRecordCameraParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto camera = bound->str(0);
    if (!camera) return nullptr;
    // Both an omitted and a None fps fall back to kDefaultRecordFps. Quality falls back to
    // runtime::kDefaultRecordQuality.
    std::optional<double> fps;
    runtime::RecordSettings settings;
    if (!bound->optional_float(1, fps) ||
        !bound->int64_or(2, runtime::kDefaultRecordQuality, settings.quality)) {
      return nullptr;
    }
    settings.fps = fps.value_or(kDefaultRecordFps);
    if (auto recorded = session_state(self).session.record_camera(*camera, settings); !recorded) {
      return raise_error(recorded.error());
    }
    Py_RETURN_NONE;
  });
}

// The slot indexes used below follow this order: 0 joint_vel, 1 ee_pose, 2 ee_pose_frame, 3
// gripper, 4 part, 5 joint_pos.
constexpr Param kReportProprioParams[] = {{"joint_vel"}, {"ee_pose"}, {"ee_pose_frame"},
                                          {"gripper"},   {"part"},    {"joint_pos"}};

PyObject* report_proprio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("report_proprio", kReportProprioParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    std::string_view frame_id;
    std::string_view part;
    std::optional<double> gripper;
    // frame_id defaults to "ee" and part to "", which addresses the robot as declared.
    if (!bound->str_or(2, "ee", frame_id) || !bound->optional_float(3, gripper) || !bound->str_or(4, "", part)) {
      return nullptr;
    }
    runtime::ProprioReport report;
    report.part = std::string(part);
    report.gripper = gripper;
    // joint_vel, then joint_pos, then ee_pose.
    struct Vector {
      std::size_t slot;
      const char* name;
      std::optional<std::vector<double>>* out;
    };
    std::optional<std::vector<double>> ee_pose;
    const Vector vectors[] = {{0, "joint_vel", &report.joint_vel},
                              {5, "joint_pos", &report.joint_pos},
                              {1, "ee_pose", &ee_pose}};
    // The table order decides which malformed sequence is reported first; absent arguments are
    // skipped and their fields stay empty.
    for (const Vector& v : vectors) {
      PyObject* o = bound->object_or_null(v.slot);
      if (o == nullptr) continue;
      FloatVec values;
      if (!values.read(o, "report_proprio", v.name)) return nullptr;
      v.out->emplace(values.span().begin(), values.span().end());
    }
    if (ee_pose) {
      const std::vector<double>& p = *ee_pose;
      // The length is checked only after all three sequences have been converted.
      if (p.size() != 7) {
        return raise_value_error(
            "ee_pose must have exactly 7 values (xyz position + wxyz orientation); got " + std::to_string(p.size()));
      }
      // An explicitly empty ee_pose_frame is refused only when an ee_pose is actually given.
      if (frame_id.empty()) return raise_error(types::TypesError::empty_frame_id());
      v0::Pose pose;
      // p[0..2] is the position and p[3..6] the rotation as w, x, y, z. For example [1, 2, 3, 1,
      // 0, 0, 0] gives position (1, 2, 3) with the identity rotation.
      pose.mutable_position()->set_x(p[0]);
      pose.mutable_position()->set_y(p[1]);
      pose.mutable_position()->set_z(p[2]);
      pose.mutable_rotation()->set_w(p[3]);
      pose.mutable_rotation()->set_x(p[4]);
      pose.mutable_rotation()->set_y(p[5]);
      pose.mutable_rotation()->set_z(p[6]);
      pose.set_frame_id(std::string(frame_id));
      report.ee_pose = std::move(pose);
    }
    if (auto reported = session_state(self).session.report_proprio(std::move(report)); !reported) {
      return raise_error(reported.error());
    }
    Py_RETURN_NONE;
  });
}

// Each docstring opens with a "$self" signature line ended by "--", from which Python derives the
// method's text signature.
const PyMethodDef kSessionMethods[] = {
    {"start_episode", fastcall<start_episode>(), kFastcall,
     "start_episode($self, task, pre_reset_kind=None, pre_reset_hook=None, pre_reset_prompt=None, "
     "pre_reset_timeout_ns=..., post_reset_kind=None, post_reset_hook=None, post_reset_prompt=None, "
     "post_reset_timeout_ns=...)\n--\n\n"
     "Open an episode for task and return its Episode once it is ready.\n\n"
     "Blocks through the pre-reset (a local hook runs on this thread). A reset kind of None inherits\n"
     "the session's phase; \"none\", \"hook\", \"teleop\" or \"agent\" override it for this episode only.\n"
     "The timeouts default to 600000000000 ns. Raises RuntimeError when an episode is already active,\n"
     "the pre-reset failed, or it is called inside a verb or hook (where it could wait for itself).\n"
     "Ctrl-C ends the wait with KeyboardInterrupt; the episode being opened is then ended as aborted."},
    {"agent", fastcall<agent>(), kFastcall,
     "agent($self, prompt, timeout_ns, pre_reset_kind=None, pre_reset_hook=None, pre_reset_prompt=None, "
     "pre_reset_timeout_ns=..., post_reset_kind=None, post_reset_hook=None, post_reset_prompt=None, "
     "post_reset_timeout_ns=...)\n--\n\n"
     "Run one agent-driven episode to its end and return its AgentResult.\n\n"
     "prompt is both the agent's invitation and the episode's task; timeout_ns bounds the wait for\n"
     "an agent to accept. Ctrl-C aborts the episode; KeyboardInterrupt is raised only once the run has\n"
     "ended, so the robot is never left driven by an agent whose caller has gone."},
    {"shutdown", reinterpret_cast<PyCFunction>(shutdown), METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Stop the session: end its threads and flush its recordings. Idempotent; never raises."},
    {"__enter__", reinterpret_cast<PyCFunction>(enter_self), METH_NOARGS,
     "__enter__($self)\n--\n\n"
     "Return the session itself, for `with ostrel.create_session(...) as session:`."},
    {"__exit__", fastcall<exit_>(), kFastcall,
     "__exit__($self, exc_type, exc, tb)\n--\n\n"
     "Shut the session down (as shutdown() does) when the `with` block ends, whether or not it\n"
     "raised; an exception from the block is not suppressed."},
    {"publish_frame", fastcall<publish_frame>(), kFastcall,
     "publish_frame($self, camera, frame)\n--\n\n"
     "Publish one RGB frame of a declared camera.\n\n"
     "frame is a C-contiguous numpy uint8 array shaped (height, width, 3); it is copied once and\n"
     "never kept."},
    {"record_camera", fastcall<record_camera>(), kFastcall,
     "record_camera($self, camera, fps=10.0, quality=80)\n--\n\n"
     "Record a declared camera's frames into the episode files from now on.\n\n"
     "Frames that publish_frame receives while an episode is open are JPEG-encoded at quality\n"
     "(1 to 100) on the session's uplink thread, at most fps per second of frame time, and written\n"
     "to the episode's MCAP file on topic /ostrel/cameras/<camera> as foxglove.CompressedImage.\n"
     "fps=0 stops; calling again replaces the settings. Frames the recorder cannot keep up with\n"
     "are dropped and counted in the file. Needs a recording_dir; raises ValueError for a bad\n"
     "fps or quality and RuntimeError for an undeclared camera."},
    {"report_proprio", fastcall<report_proprio>(), kFastcall,
     "report_proprio($self, joint_vel=None, ee_pose=None, ee_pose_frame=\"ee\", gripper=None, part=\"\", "
     "joint_pos=None)\n--\n\n"
     "Patch the latest proprioception of one part (\"\" is the robot as declared).\n\n"
     "An omitted or None argument leaves the earlier value in place. ee_pose is 7 values: xyz\n"
     "position, then wxyz orientation, in frame ee_pose_frame."},
};

// The Session class's method table: its own methods, then the test hooks.
PyMethodDef* session_methods() {
  // Built once, on the first call: the session's own methods, then testing_methods(), then the
  // null sentinel. The static vector keeps the storage alive for as long as the type refers to it.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t(std::begin(kSessionMethods), std::end(kSessionMethods));
    const auto hooks = testing_methods();
    t.insert(t.end(), hooks.begin(), hooks.end());
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table.data();
}

void session_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<SessionObject*>(self);
  // The pointer is swapped out for null before anything else happens to it.
  std::shared_ptr<SessionState>* state = std::exchange(object->state, nullptr);
  // Once the exit hook has given up waiting, the state is neither shut down nor deleted.
  if (state != nullptr && !handles_abandoned()) {
    // Destruction without shutdown() shuts the session down.
    if (interpreter_usable()) {
      // The GIL is released only while the interpreter is still usable; otherwise shutdown and
      // delete run directly.
      GilRelease nogil;
      (*state)->shutdown_once();
      delete state;
    } else {
      (*state)->shutdown_once();
      delete state;
    }
  }
  free_instance(self);
}

// Slot 1 is patched in place by session_spec, so the slot order must stay as it is.
PyType_Slot g_session_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
    {Py_tp_methods, nullptr},  // session_methods(), filled in by session_spec()
    {0, nullptr},
};

PyType_Spec g_session_spec{"ostrel._core.Session", sizeof(SessionObject), 0, kClassFlags, g_session_slots};

// ---- exit

struct ShutdownDone {
  // Shared through a shared_ptr between the hook and its helper thread, so a detached helper can
  // still set done after the hook has returned.
  types::Mutex mu;
  types::CondVar cv;
  bool done GUARDED_BY(mu) = false;
};

PyObject* exit_hook(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    {
      GilRelease nogil;  // a thread about to enter may be waiting for the lock
      // Called with the GIL released, so a thread blocked on the lock while about to enter can
      // proceed.
      set_finalising();  // from here on no callable is entered
    }
    // Every session still referenced, those already shut down too: a shutdown
    // made on one of the session's own threads left the joining to a reaper,
    // and its verb thread may still be in the integrator's code.
    std::vector<runtime::Session> sessions;
    {
      types::MutexLock lock(g_live_mu);
      for (const auto& weak : g_live) {
        if (auto state = weak.lock()) {
          // Setting shut_down makes a later dealloc's shutdown_once skip its own shutdown; the
          // copied handles keep each session reachable for the helper.
          state->shut_down.store(true, std::memory_order_seq_cst);
          sessions.push_back(state->session);
        }
      }
      // Cleared, so the registry refers to no session once the hook has run.
      g_live.clear();
    }
    if (sessions.empty()) Py_RETURN_NONE;
    auto done = std::make_shared<ShutdownDone>();
    // Shut down on a helper thread so that a session whose threads never end
    // (a verb blocked in the integrator's code) cannot keep the process alive.
    std::thread helper([sessions = std::move(sessions), done]() mutable {
      // Sessions are shut down one after another, so a single blocked session also delays the ones
      // after it.
      for (const runtime::Session& s : sessions) s.shutdown();
      {
        types::MutexLock lock(done->mu);
        done->done = true;
      }
      done->cv.notify_all();
    });
    bool finished = false;
    {
      GilRelease nogil;
      types::MutexLock lock(done->mu);
      // The predicate is rechecked on each wakeup; the result is true only if done was set within
      // kExitGrace.
      finished = done->cv.wait_for(lock, kExitGrace, [&]() REQUIRES(done->mu) { return done->done; });
    }
    if (finished) {
      GilRelease nogil;
      helper.join();
    } else {
      // Stored before the hook returns, so every dealloc during finalisation sees it; the helper
      // is then detached rather than joined.
      g_abandoned.store(true, std::memory_order_seq_cst);
      helper.detach();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_exit_hook_def = {"_shutdown_live_sessions", exit_hook, METH_NOARGS,
                               "Shut every live ostrel session down before the interpreter exits."};

}  // namespace

void SessionState::shutdown_once() {
  // exchange makes exactly one caller, whether this method or the exit hook, responsible for
  // shutting down.
  if (!shut_down.exchange(true)) session.shutdown();
}

PyType_Spec* session_spec() {
  // Must run before the type is created from g_session_spec; until then its method slot is null.
  g_session_slots[1].pfunc = session_methods();
  return &g_session_spec;
}

// Moves out of the caller's state only once allocation has succeeded; on failure the state is left
// untouched and is not registered.
PyRef new_session(std::shared_ptr<SessionState>& state) {
  PyRef self = PyRef::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(classes().session), 0));
  if (!self) return {};
  register_live(state);
  // The object owns a heap-allocated shared_ptr, which session_dealloc deletes.
  reinterpret_cast<SessionObject*>(self.get())->state = new std::shared_ptr<SessionState>(std::move(state));
  return self;
}

bool handles_abandoned() { return g_abandoned.load(std::memory_order_seq_cst); }

// Registers exit_hook with Python's atexit module. It returns false as soon as the import, the
// function creation or the register call fails.
bool register_exit_hook() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
  if (!hook) return false;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return static_cast<bool>(registered);
}

}  // namespace ostrel::py
