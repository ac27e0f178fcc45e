// The Episode class: one rollout attempt and its gate tick.
#include <atomic>
#include <thread>
#include <optional>
#include <string>
#include <utility>

#include "arrays.h"
#include "classes.h"
#include "convert.h"
#include "interrupt.h"
#include "ostrel/types/thread_annotations.h"
#include "session.h"
#include "values.h"

namespace ostrel::py {

namespace {

// A lock for sections of a few nanoseconds that run with the interpreter
// lock held, so it is practically never contended; a pthread mutex's
// lock-unlock pair would cost a tenth of a control-loop tick.
class CAPABILITY("mutex") TickLock {
 public:
  void lock() ACQUIRE() {
    // acquire pairs with the release in unlock(): the holder's writes are
    // visible to the next holder.
    while (held_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() RELEASE() { held_.clear(std::memory_order_release); }

 private:
  std::atomic_flag held_;
};

// Holds a TickLock for its scope.
class SCOPED_CAPABILITY TickHold {
 public:
  explicit TickHold(TickLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~TickHold() RELEASE() { lock_.unlock(); }
  TickHold(const TickHold&) = delete;
  TickHold& operator=(const TickHold&) = delete;

 private:
  TickLock& lock_;
};

struct EpisodeState {
  EpisodeState(runtime::Episode e, std::shared_ptr<const types::PartsLayout> l)
      : episode(std::move(e)), layout(std::move(l)) {}

  // One gate() at a time per Episode; also guards the gate's counters and
  // the last decision. A pass tick takes it once, before the tick's writes:
  // a second locked instruction right after them would wait for those writes
  // (the record slot, owned by the reducer's core until then) to drain,
  // which cost a tenth of the tick. Other decisions take it again to store
  // their summary once the answer is built.
  TickLock gate_mu;
  // gate() and the counters only under gate_mu; not GUARDED_BY, as its id
  // and session are read without it.
  runtime::Episode episode;
  // The last decision. A pass, the common tick, is only flagged: its summary
  // never varies.
  enum class Last : std::uint8_t { None, Pass, Other } last_kind GUARDED_BY(gate_mu) = Last::None;
  GateSummary last GUARDED_BY(gate_mu);  // meaningful when last_kind is Other
  // The arrays gate() answers with when the robot has no parts layout; used
  // under the interpreter lock, outside gate_mu.
  AnswerPool answers;

  const std::shared_ptr<const types::PartsLayout> layout;
};

struct EpisodeObject {
  PyObject_HEAD
  EpisodeState* state;  // owned; null only while the object is being made
};

EpisodeState& state_of(PyObject* self) { return *reinterpret_cast<EpisodeObject*>(self)->state; }

constexpr Param kGateParams[] = {{"action", true}, {"obs"}, {"gripper"}};

PyObject* gate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[3] = {nullptr, nullptr, nullptr};
    if (kwnames == nullptr && nargs >= 1 && nargs <= 3) {
      // The control loop's call: positional only, no binding needed.
      for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    } else {
      auto bound = Args::bind("gate", kGateParams, args, nargs, kwnames);
      if (!bound) return nullptr;
      for (std::size_t i = 0; i < 3; ++i) slots[i] = (*bound)[i];
    }
    PyObject* action = slots[0];
    std::optional<double> gripper;
    if (!read_optional_float(slots[2], "gate", "gripper", gripper)) return nullptr;
    FloatVec values;
    if (!values.read(action, "gate", "action")) return nullptr;
    FloatVec obs;
    std::optional<std::span<const double>> proprio;
    if (slots[1] != nullptr && slots[1] != Py_None) {
      if (!obs.read(slots[1], "gate", "obs")) return nullptr;
      proprio = obs.span();
    }

    EpisodeState& state = state_of(self);
    gate::GateDecision decision = [&] {
      TickHold lock(state.gate_mu);
      gate::GateDecision d = state.episode.gate(values.span(), gripper, proprio);
      if (std::holds_alternative<gate::GateDecision::Pass>(d.decision)) {
        state.last_kind = EpisodeState::Last::Pass;
      }
      return d;
    }();
    if (std::holds_alternative<gate::GateDecision::Pass>(decision.decision)) {
      return Py_NewRef(action);  // the caller's own object, not a copy
    }
    PyObject* result = nullptr;
    if (const gate::OwnedAction* a = decision.action()) {
      result = state.layout == nullptr ? state.answers.take(a->values.span()).release()
                                       : step_values(a->values.span(), a->part, state.layout.get());
      if (result == nullptr) return nullptr;  // the decision is lost; last_gate keeps the previous one
    } else {
      result = Py_NewRef(Py_None);
    }
    TickHold lock(state.gate_mu);
    state.last.assign(decision);
    state.last_kind = EpisodeState::Last::Other;
    return result;
  });
}

constexpr Param kTerminateParams[] = {{"outcome"}, {"reason"}};

PyObject* terminate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("terminate", kTerminateParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    std::string_view outcome_text;
    std::string_view reason;
    if (!bound->str_or(0, "abort", outcome_text) || !bound->str_or(1, "", reason)) return nullptr;
    auto outcome = parse_outcome(outcome_text);
    if (!outcome) return nullptr;
    EpisodeState& state = state_of(self);
    // The handle's id and session never change: no gate lock needed to read them.
    const runtime::Session& session = state.episode.session();
    const types::EpisodeId& id = state.episode.id();
    // The lock is released while it waits: a post-reset hook may need it.
    auto ended = call_interruptibly([&](const runtime::Interrupt& interrupt) {
      return session.terminate_episode(id, *outcome, std::string(reason), interrupt);
    });
    if (!ended) return nullptr;
    if (!*ended) return raise_error(ended->error());
    Py_RETURN_NONE;
  });
}

// The abort reason for the exception that ended a `with` block: its type's
// name and message ("ValueError: gripper stalled"), the name alone when the
// message is empty.
std::string exception_reason(PyObject* exc_type, PyObject* exc) {
  if (exc == Py_None) return PyType_Check(exc_type) ? class_name(exc_type) : type_name(exc_type);
  std::string reason = type_name(exc);
  PyRef text = PyRef::steal(PyObject_Str(exc));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();  // an unprintable exception still ends the episode
    return reason;
  }
  if (size > 0) reason.append(": ").append(utf8, static_cast<std::size_t>(size));
  return reason;
}

// Leaving a `with` block ends the episode unless it already ended: "abort"
// with the exception as the reason when the block raised, "success" when it
// ran to its end. The exception itself goes on (the result is None).
PyObject* exit_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = Args::bind("__exit__", kExitParams, args, nargs, kwnames);
    if (!bound) return nullptr;
    const bool raised = (*bound)[0] != Py_None;
    const fsm::TerminalOutcome outcome = raised ? fsm::TerminalOutcome::Abort : fsm::TerminalOutcome::Success;
    std::string reason = raised ? exception_reason((*bound)[0], (*bound)[1]) : std::string();
    EpisodeState& state = state_of(self);
    const runtime::Session& session = state.episode.session();
    const types::EpisodeId& id = state.episode.id();
    {
      GilRelease nogil;  // a post-reset hook may need the lock meanwhile
      session.terminate_episode(id, outcome, std::move(reason));  // nothing once the episode ended
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_episode_methods[] = {
    {"gate", fastcall<gate>(), kFastcall,
     "gate($self, action, obs=None, gripper=None)\n--\n\n"
     "One tick of the control loop: offer the policy's action, get what to send.\n\n"
     "Returns action itself when it passes, a new float64 array (or, on a Composite declaration, a\n"
     "dict of arrays keyed by part) for an intervention's action or a blend, and None when nothing\n"
     "is to be sent. last_gate tells which. Never blocks."},
    {"terminate", fastcall<terminate>(), kFastcall,
     "terminate($self, outcome=\"abort\", reason=\"\")\n--\n\n"
     "End this episode with outcome (\"success\", \"failure\" or \"abort\") and wait until it has ended.\n\n"
     "Does nothing when the episode already ended. Inside a verb or hook, where the wait could wait\n"
     "for itself, it asks for the end and returns at once. Ctrl-C ends the wait with KeyboardInterrupt;\n"
     "the outcome stands and a post-reset goes on."},
    {"__enter__", reinterpret_cast<PyCFunction>(enter_self), METH_NOARGS,
     "__enter__($self)\n--\n\n"
     "Return the episode itself, for `with session.start_episode(task) as episode:`."},
    {"__exit__", fastcall<exit_>(), kFastcall,
     "__exit__($self, exc_type, exc, tb)\n--\n\n"
     "End the episode when the `with` block ends, unless it already ended.\n\n"
     "A block that raised ends it as terminate(\"abort\", reason) with the exception's type and\n"
     "message as the reason (\"ValueError: gripper stalled\"); a block that ran to its end ends it\n"
     "as terminate(\"success\"). Call terminate() inside the block for any other outcome. Waits as\n"
     "terminate() does; the exception is not suppressed."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- attributes

PyObject* get_id(PyObject* self, void*) {
  return guarded([&] { return to_str(state_of(self).episode.id().view()).release(); });
}

PyObject* get_done(PyObject* self, void*) {
  return guarded([&] {
    const runtime::Episode& e = state_of(self).episode;
    return PyBool_FromLong(e.session().episode_done(e.id()));
  });
}

PyObject* get_outcome(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const runtime::Status s = state_of(self).episode.session().status();
    std::uint8_t outcome = s.terminal_outcome;
    if (outcome == runtime::kNoOutcome) outcome = s.pinned_outcome;
    const char* name =
        outcome == runtime::kNoOutcome ? nullptr : outcome_name(static_cast<fsm::TerminalOutcome>(outcome));
    if (name == nullptr) Py_RETURN_NONE;
    return to_str(name).release();
  });
}

PyObject* get_last_gate(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    EpisodeState& state = state_of(self);
    std::optional<GateSummary> last;
    {
      TickHold lock(state.gate_mu);
      switch (state.last_kind) {
        case EpisodeState::Last::None:
          break;
        case EpisodeState::Last::Pass:
          last = GateSummary::of(gate::GateDecision{gate::GateDecision::Pass{}});
          break;
        case EpisodeState::Last::Other:
          last = state.last;
          break;
      }
    }
    if (!last) Py_RETURN_NONE;
    return new_gate_info(*last).release();
  });
}

PyObject* get_records_dropped(PyObject* self, void*) {
  return guarded([&] {
    EpisodeState& state = state_of(self);
    std::uint64_t dropped = 0;
    {
      TickHold lock(state.gate_mu);
      dropped = state.episode.records_dropped();
    }
    return PyLong_FromUnsignedLongLong(dropped);
  });
}

PyObject* get_post_reset_failed(PyObject* self, void*) {
  return guarded([&] { return PyBool_FromLong(state_of(self).episode.session().status().post_reset_failed); });
}

PyGetSetDef g_episode_getset[] = {
    {"id", get_id, nullptr, "The episode's id.", nullptr},
    {"done", get_done, nullptr,
     "True once the episode ended: a terminal outcome, the start of its post-reset, a successor\n"
     "replaced it, or the session shut down.",
     nullptr},
    {"outcome", get_outcome, nullptr,
     "\"success\", \"failure\", \"abort\" or \"aborted_retake\" once the outcome is known; None while\n"
     "running. Read from the session's current status.",
     nullptr},
    {"last_gate", get_last_gate, nullptr, "A GateInfo of the last gate() decision; None before the first.",
     nullptr},
    {"records_dropped", get_records_dropped, nullptr,
     "Gate records dropped because the recording fell behind the loop; nonzero means lost\n"
     "training data.",
     nullptr},
    {"post_reset_failed", get_post_reset_failed, nullptr,
     "True once the post-reset cleanup failed; it never changes the outcome.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void episode_dealloc(PyObject* self) {
  EpisodeState* state = std::exchange(reinterpret_cast<EpisodeObject*>(self)->state, nullptr);
  // The answers are Python objects, and drop_handles deletes the state with
  // the interpreter lock released.
  if (state != nullptr) state->answers.clear();
  // The episode handle may hold the session's last reference.
  drop_handles(state);
  free_instance(self);
}

PyType_Slot g_episode_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(episode_dealloc)},
    {Py_tp_methods, g_episode_methods},
    {Py_tp_getset, g_episode_getset},
    {0, nullptr},
};

PyType_Spec g_episode_spec{"ostrel._core.Episode", sizeof(EpisodeObject), 0, kClassFlags, g_episode_slots};

}  // namespace

PyType_Spec* episode_spec() { return &g_episode_spec; }

PyRef new_episode(runtime::Episode episode, std::shared_ptr<const types::PartsLayout> layout) {
  auto state = std::make_unique<EpisodeState>(std::move(episode), std::move(layout));
  PyRef self = PyRef::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(classes().episode), 0));
  if (!self) {
    drop_handles(state.release());
    return {};
  }
  reinterpret_cast<EpisodeObject*>(self.get())->state = state.release();
  return self;
}

}  // namespace ostrel::py
