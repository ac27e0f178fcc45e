/*
 * Defines three read-only Python value classes, GateInfo, AgentResult and Chunk, which all share
 * one instance layout: a record of up to five object references. new_record fills the fields once
 * at creation, and the GC slots and the deallocator walk all five whatever the class. The public
 * constructors convert runtime values into Python objects first, and any failure returns an empty
 * PyRef with the exception set. GateSummary keeps the plain fields of a gate decision so a
 * GateInfo can be built from it later. The two repr functions print each field as quoted text, a
 * number, or None/Some(...).
 */
#include "values.h"

#include <structmember.h>

#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "classes.h"
#include "ostrel/types/debug.h"

namespace ostrel::py {

namespace {

// Every value class is a record of up to five object fields, set once.
struct Record {
  // A class that fills fewer than five fields leaves the rest null. Traverse, clear and the
  // members all accept a null field.
  PyObject_HEAD
  PyObject* fields[5];
};

constexpr Py_ssize_t field_offset(std::size_t i) {
  // Byte offset of field i within the record, used as the member offset that exposes field i as an
  // attribute.
  return static_cast<Py_ssize_t>(offsetof(Record, fields) + i * sizeof(PyObject*));
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // heap types are referenced by their instances
  for (PyObject* f : reinterpret_cast<Record*>(self)->fields) Py_VISIT(f);
  return 0;
}

// Py_CLEAR nulls each slot before dropping its reference, so calling this a second time, from the
// GC and then from dealloc, is harmless.
int record_clear(PyObject* self) {
  for (PyObject*& f : reinterpret_cast<Record*>(self)->fields) Py_CLEAR(f);
  return 0;
}

void record_dealloc(PyObject* self) {
  // The object is untracked before its fields are cleared, so the collector never traverses a
  // half-cleared record.
  PyObject_GC_UnTrack(self);
  record_clear(self);
  free_instance(self);
}

PyRef new_record(PyObject* type, std::initializer_list<PyObject*> fields) {
  // PyType_GenericAlloc returns zeroed memory, so fields not named in the list start null.
  PyRef self = PyRef::steal(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
  if (!self) return {};
  auto* record = reinterpret_cast<Record*>(self.get());
  std::size_t i = 0;
  // Each field takes its own new reference, so callers keep and release theirs. The list must hold
  // at most five objects, none of them null.
  for (PyObject* f : fields) record->fields[i++] = Py_NewRef(f);
  return self;
}

// Returns a borrowed reference, which is null if the field was never set.
PyObject* field(PyObject* self, std::size_t i) { return reinterpret_cast<Record*>(self)->fields[i]; }

// Appends the text of a str object, or returns false with an exception set.
bool append_text(std::string& out, PyObject* s) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
  if (utf8 == nullptr) return false;
  out.append(utf8, static_cast<std::size_t>(size));
  return true;
}

bool append_quoted(std::string& out, PyObject* s) {
  std::string text;
  // The text is gathered into a scratch string first, because append_debug_quote quotes a whole
  // string.
  if (!append_text(text, s)) return false;
  types::append_debug_quote(out, text);
  return true;
}

// Shortest round-trip decimal text; a whole number keeps ".0".
template <typename F>
void append_number(std::string& out, F v) {
  char buf[40];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // On a to_chars failure the text is empty. Otherwise ".0" is added only to all-digit text: 1.0
  // prints as "1.0", 0.5 as "0.5", and "1e+20" or "inf" stay as they are.
  const std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  out += text;
  if (text.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
}

// None, or Some(...) around the quoted text or the number.
enum class Shown { Text, F32, F64 };
bool append_optional(std::string& out, PyObject* value, Shown shown) {
  if (value == Py_None) {
    out += "None";
    return true;
  }
  out += "Some(";
  if (shown == Shown::Text) {
    if (!append_quoted(out, value)) return false;
  } else {
    const double v = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failure, so only a set
    // exception marks an error.
    if (v == -1.0 && PyErr_Occurred()) return false;
    if (shown == Shown::F32) {
      // Narrowing first gives the shortest float text. For example, a widened 0.1f prints as 0.1
      // instead of 0.10000000149011612.
      append_number(out, static_cast<float>(v));  // the value is a widened 32-bit float
    } else {
      append_number(out, v);
    }
  }
  out += ')';
  return true;
}

// ---- GateInfo

enum GateInfoField : std::size_t { kKind, kProvenance, kProgress, kGripper, kPart };

PyObject* gate_info_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    // The fields appear in a fixed order: kind and the other texts are quoted, while provenance,
    // progress, gripper and part appear as None or Some(...).
    std::string out = "GateInfo(kind=";
    if (!append_quoted(out, field(self, kKind))) return nullptr;
    out += ", provenance=";
    if (!append_optional(out, field(self, kProvenance), Shown::Text)) return nullptr;
    out += ", progress=";
    if (!append_optional(out, field(self, kProgress), Shown::F32)) return nullptr;
    out += ", gripper=";
    if (!append_optional(out, field(self, kGripper), Shown::F64)) return nullptr;
    out += ", part=";
    if (!append_optional(out, field(self, kPart), Shown::Text)) return nullptr;
    out += ')';
    return to_str(out).release();
  });
}

// T_OBJECT with READONLY gives each attribute read-only access and shows a null field as None.
PyMemberDef g_gate_info_members[] = {
    {"kind", T_OBJECT, field_offset(kKind), READONLY,
     "The decision: \"pass\", \"substitute\", \"blend\", \"noop\" or \"hold\"."},
    {"provenance", T_OBJECT, field_offset(kProvenance), READONLY,
     "Where the action came from: \"policy\", \"teleop\", \"agent\" or custom:NAME; None on hold."},
    {"progress", T_OBJECT, field_offset(kProgress), READONLY, "Blend progress in [0, 1]; None outside a blend."},
    {"gripper", T_OBJECT, field_offset(kGripper), READONLY,
     "The substitute or blend action's gripper command, when one rode along; else None."},
    {"part", T_OBJECT, field_offset(kPart), READONLY,
     "The declared part the substitute or blend action addressed (the returned values are that part's\n"
     "rows only); None for the whole robot."},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr char kGateInfoDoc[] =
    "What the last Episode.gate() call decided, as the core computed it.\n\n"
    "kind is \"pass\", \"substitute\", \"blend\", \"noop\" or \"hold\". provenance names the source of the\n"
    "action (\"policy\", \"teleop\", \"agent\" or custom:NAME; None on hold), progress is a blend's\n"
    "progress in [0, 1], gripper the gripper command that rode along, and part the declared part\n"
    "the action addressed (None for the whole robot).";

// ---- AgentResult

enum AgentResultField : std::size_t { kOutcome, kEpisodeId, kRecordingRef, kDetail };

// outcome, episode_id and detail are always quoted strings; only recording_ref can be None.
PyObject* agent_result_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    std::string out = "AgentResult(outcome=";
    if (!append_quoted(out, field(self, kOutcome))) return nullptr;
    out += ", episode_id=";
    if (!append_quoted(out, field(self, kEpisodeId))) return nullptr;
    out += ", recording_ref=";
    if (!append_optional(out, field(self, kRecordingRef), Shown::Text)) return nullptr;
    out += ", detail=";
    if (!append_quoted(out, field(self, kDetail))) return nullptr;
    out += ')';
    return to_str(out).release();
  });
}

PyMemberDef g_agent_result_members[] = {
    {"outcome", T_OBJECT, field_offset(kOutcome), READONLY,
     "\"success\", \"failure\", \"abort\" or \"aborted_retake\", spelled as Episode.outcome spells it."},
    {"episode_id", T_OBJECT, field_offset(kEpisodeId), READONLY, "The episode's id."},
    {"recording_ref", T_OBJECT, field_offset(kRecordingRef), READONLY,
     "The control plane's opaque recording reference from its COMPLETED task update for this\n"
     "episode; None when none arrived."},
    {"detail", T_OBJECT, field_offset(kDetail), READONLY,
     "The control plane's last word on the task for this episode (a denial's reason or a\n"
     "completion's summary); empty when none arrived."},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr char kAgentResultDoc[] =
    "The outcome of one agent-driven episode, as Session.agent() returns it.\n\n"
    "A verbatim record of what the runtime reported; it computes nothing. outcome is \"success\",\n"
    "\"failure\", \"abort\" or \"aborted_retake\"; episode_id is the episode's id; recording_ref is the\n"
    "control plane's opaque recording reference, or None; detail is the plane's last word on the\n"
    "task (a denial's reason or a completion's summary), empty when none arrived.";

// ---- Chunk

enum ChunkField : std::size_t { kSteps, kChunkProvenance, kSeq };

// Chunk has no repr slot and fills only three of the record's five fields.
PyMemberDef g_chunk_members[] = {
    {"steps", T_OBJECT, field_offset(kSteps), READONLY,
     "A list of (values, gripper, offset_ns) tuples, one per step in order."},
    {"provenance", T_OBJECT, field_offset(kChunkProvenance), READONLY,
     "\"policy\", \"teleop\", \"agent\" or \"custom:\" followed by the custom name."},
    {"seq", T_OBJECT, field_offset(kSeq), READONLY, "The chunk's sequence number."},
    {nullptr, 0, 0, 0, nullptr},
};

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

// ---- the specs

constexpr unsigned kFlags = kClassFlags | Py_TPFLAGS_HAVE_GC;

// The slots shared by all three record classes: doc, members, dealloc, traverse and clear.
#define OSTREL_RECORD_SLOTS(doc, members)                                                            \
  {Py_tp_doc, const_cast<char*>(doc)}, {Py_tp_members, members}, {Py_tp_dealloc, (void*)record_dealloc}, \
      {Py_tp_traverse, (void*)record_traverse}, {Py_tp_clear, (void*)record_clear}

PyType_Slot g_gate_info_slots[] = {OSTREL_RECORD_SLOTS(kGateInfoDoc, g_gate_info_members),
                                   {Py_tp_repr, (void*)gate_info_repr},
                                   {0, nullptr}};
PyType_Slot g_agent_result_slots[] = {OSTREL_RECORD_SLOTS(kAgentResultDoc, g_agent_result_members),
                                      {Py_tp_repr, (void*)agent_result_repr},
                                      {0, nullptr}};
PyType_Slot g_chunk_slots[] = {OSTREL_RECORD_SLOTS(kChunkDoc, g_chunk_members), {0, nullptr}};

#undef OSTREL_RECORD_SLOTS

// All three specs use the full five-field record size, so the shared slot functions can walk every
// field of any instance.
PyType_Spec g_gate_info_spec{"ostrel._core.GateInfo", sizeof(Record), 0, kFlags, g_gate_info_slots};
PyType_Spec g_agent_result_spec{"ostrel._core.AgentResult", sizeof(Record), 0, kFlags, g_agent_result_slots};
PyType_Spec g_chunk_spec{"ostrel._core.Chunk", sizeof(Record), 0, kFlags, g_chunk_slots};

// Interned texts the tick path hands out again and again.
PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

// The array keeps one reference to each interned string for the process's life. kind comes from
// the index of the decision variant, so the entries must follow that variant's alternative order.
PyRef kind_text(std::uint8_t kind) {
  static PyObject* const kinds[] = {interned("pass"), interned("substitute"), interned("blend"), interned("noop"),
                                    interned("hold")};
  return PyRef::borrow(kinds[kind]);
}

PyRef provenance_text(const types::Provenance& p) {
  static PyObject* const fixed[] = {interned("policy"), interned("teleop"), interned("agent")};
  // Non-custom kinds index the array by their numeric value, so its order must match the first
  // three Kind enumerators. A custom provenance builds a fresh string from display() on each call.
  if (p.kind() != types::Provenance::Kind::Custom) return PyRef::borrow(fixed[static_cast<std::size_t>(p.kind())]);
  return to_str(p.display());
}

PyRef optional_float(const std::optional<double>& v) {
  // An empty optional becomes None and a present one a new float.
  return v ? PyRef::steal(PyFloat_FromDouble(*v)) : PyRef::borrow(Py_None);
}

}  // namespace

PyType_Spec* gate_info_spec() { return &g_gate_info_spec; }
PyType_Spec* agent_result_spec() { return &g_agent_result_spec; }
PyType_Spec* chunk_spec() { return &g_chunk_spec; }

GateSummary GateSummary::of(const gate::GateDecision& decision) {
  GateSummary s;
  s.assign(decision);
  return s;
}

// Absent provenance, gripper and part are reset explicitly, so a reused summary carries no values
// left over from an earlier decision.
void GateSummary::assign(const gate::GateDecision& decision) {
  kind = static_cast<std::uint8_t>(decision.decision.index());
  if (const types::ProvenanceTag* tag = decision.provenance()) {
    provenance = tag->provenance;
  } else {
    provenance.reset();
  }
  progress = decision.progress();
  if (const gate::OwnedAction* action = decision.action()) {
    gripper = action->gripper;
    part = action->part;
  } else {
    gripper.reset();
    part.reset();
  }
}

PyRef new_gate_info(const GateSummary& s) {
  // All five objects are built before any is checked. A null one means its conversion set the
  // exception, and nothing is created.
  PyRef kind = kind_text(s.kind);
  PyRef provenance = s.provenance ? provenance_text(*s.provenance) : PyRef::borrow(Py_None);
  // progress is widened from its stored 32-bit form to a double, and the repr narrows it back.
  PyRef progress = optional_float(s.progress ? std::optional<double>(*s.progress) : std::nullopt);
  PyRef gripper = optional_float(s.gripper);
  PyRef part = s.part ? to_str(s.part->view()) : PyRef::borrow(Py_None);
  if (!kind || !provenance || !progress || !gripper || !part) return {};
  return new_record(classes().gate_info, {kind.get(), provenance.get(), progress.get(), gripper.get(), part.get()});
}

PyRef new_agent_result(const runtime::AgentOutcome& o) {
  const char* name = outcome_name(o.outcome);
  // An outcome with no name, that is TerminalOutcome::None, is reported as "abort".
  PyRef outcome = to_str(name != nullptr ? name : "abort");
  PyRef episode_id = to_str(o.episode_id.view());
  PyRef recording_ref = o.recording_ref ? to_str(*o.recording_ref) : PyRef::borrow(Py_None);
  PyRef detail = to_str(o.detail);
  if (!outcome || !episode_id || !recording_ref || !detail) return {};
  return new_record(classes().agent_result, {outcome.get(), episode_id.get(), recording_ref.get(), detail.get()});
}

PyRef new_chunk(PyRef steps, PyRef provenance, std::uint64_t seq) {
  // seq is unsigned 64-bit, so it is converted with the unsigned-long-long call and no value is
  // refused.
  PyRef seq_int = PyRef::steal(PyLong_FromUnsignedLongLong(seq));
  if (!seq_int) return {};
  // steps and provenance are taken by value; new_record adds its own references, and these PyRefs
  // release theirs when the function returns.
  return new_record(classes().chunk, {steps.get(), provenance.get(), seq_int.get()});
}

// Only TerminalOutcome::None, or a value outside the listed enumerators, reaches the null return.
const char* outcome_name(fsm::TerminalOutcome outcome) {
  switch (outcome) {
    case fsm::TerminalOutcome::Success:
      return "success";
    case fsm::TerminalOutcome::Failure:
      return "failure";
    case fsm::TerminalOutcome::Abort:
      return "abort";
    case fsm::TerminalOutcome::AbortedRetake:
      return "aborted_retake";
    case fsm::TerminalOutcome::None:
      break;
  }
  return nullptr;
}

}  // namespace ostrel::py
