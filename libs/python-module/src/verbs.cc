/*
 * Wraps an integrator's Python callables as the runtime's unit verb, send verb and reset hook,
 * each built by a factory that returns a shared adapter. Every adapter call goes through
 * entered(), which runs the body under the interpreter lock and turns an unusable interpreter or a
 * C++ exception into a fixed result, so the runtime always gets a value back. Verb bodies turn a
 * Python exception into failure text with py_err_repr. The send adapter first converts the
 * ActionChunk into a Chunk, using step_values to split each step by the parts layout when there is
 * one. The reset adapter parses the hook's return value into a ResetHookResult.
 */
#include "verbs.h"

#include <optional>
#include <string>
#include <utility>

#include "arrays.h"
#include "py.h"
#include "values.h"

namespace ostrel::py {

namespace {

// The fixed failure texts that entered() returns when the body never ran or when a std::exception
// escaped it.
constexpr char kUnavailable[] = "Python interpreter unavailable";
constexpr char kInternal[] = "internal error in the verb adapter";

// One strong reference to an integrator callable, released under the
// interpreter lock by whichever thread drops the last adapter holding it.
class Callable {
 public:
  explicit Callable(PyObject* o) : o_(Py_NewRef(o)) {}
  Callable(const Callable&) = delete;
  Callable& operator=(const Callable&) = delete;
  ~Callable() {
    // Once the interpreter is finalising the reference is left alone: there
    // is nobody to release it to.
    with_interpreter([&] { release_ref(o_); });
  }
  PyObject* get() const { return o_; }

 private:
  PyObject* o_;
};

// Calls `body` with the interpreter lock held, or returns `unavailable`
// without touching the interpreter when it is gone. A C++ failure inside
// (memory exhaustion) becomes `internal`: nothing unwinds into the runtime.
// Only std::exception is caught here: with_interpreter parks a thread that
// the interpreter's exit stops inside `body`.
template <typename Result, typename Body>
Result entered(Result unavailable, Result internal, Body&& body) {
  // Stays empty only when with_interpreter skipped the body; once the body runs, either it or the
  // catch fills it, so dereferencing it after a run is sound.
  std::optional<Result> result;
  const bool ran = with_interpreter([&] {
    try {
      result.emplace(std::forward<Body>(body)());
    } catch (const std::exception&) {
      // Any Python error left set before the C++ throw is dropped, so no stale exception stays
      // pending on this thread.
      PyErr_Clear();
      result.emplace(internal);
    }
  });
  return ran ? std::move(*result) : unavailable;
}

// Wraps fixed text as the error alternative of VerbResult.
runtime::VerbResult verb_failure(const char* text) { return std::unexpected(runtime::VerbFailure{text}); }

// Reads and clears the pending Python exception, so it must only be called while one is set.
runtime::VerbResult failure_from_error() { return std::unexpected(runtime::VerbFailure{py_err_repr()}); }

class PyUnit final : public runtime::UnitVerb {
 public:
  explicit PyUnit(PyObject* callable) : callable_(callable) {}

  runtime::VerbResult call() override {
    return entered(verb_failure(kUnavailable), verb_failure(kInternal), [&]() -> runtime::VerbResult {
                     // A null result means the call raised, and that exception is still pending
                     // for failure_from_error.
                     PyRef result = PyRef::steal(call_callable(callable_.get()));
                     if (!result) return failure_from_error();
                     return {};  // the return value means nothing: False and None succeed too
                   });
  }

 private:
  Callable callable_;
};

class PySend final : public runtime::SendVerb {
 public:
  PySend(PyObject* callable, std::shared_ptr<const types::PartsLayout> layout)
      : callable_(callable), layout_(std::move(layout)) {}

  runtime::VerbResult send(std::shared_ptr<const types::ActionChunk> chunk) override {
    return entered(verb_failure(kUnavailable), verb_failure(kInternal), [&]() -> runtime::VerbResult {
                     // Conversion runs before the call, and a failure there is reported exactly
                     // like a failure of the call.
                     PyRef py_chunk = to_python(*chunk);
                     if (!py_chunk) return failure_from_error();
                     PyRef result = PyRef::steal(call_callable(callable_.get(), py_chunk.get()));
                     if (!result) return failure_from_error();
                     return {};
                   });
  }

 private:
  // Yields an empty PyRef with a Python exception set if any allocation, split or append fails.
  // For example, a step with no gripper and t_offset_ns 20000000 becomes (values, None, 20000000).
  PyRef to_python(const types::ActionChunk& chunk) const {
    PyRef steps = PyRef::steal(PyList_New(0));
    if (!steps) return {};
    for (const types::Step& step : chunk.steps) {
      PyRef values = PyRef::steal(step_values(step.values.span(), step.part, layout_.get()));
      if (!values) return {};
      // None is borrowed so that both branches hold an owned reference and can be released the
      // same way.
      PyRef gripper = step.gripper ? PyRef::steal(PyFloat_FromDouble(*step.gripper)) : PyRef::borrow(Py_None);
      PyRef offset = PyRef::steal(PyLong_FromLongLong(step.t_offset_ns));
      if (!gripper || !offset) return {};
      // PyTuple_Pack takes its own references, so the local refs can drop at the end of each
      // iteration.
      PyRef tuple = PyRef::steal(PyTuple_Pack(3, values.get(), gripper.get(), offset.get()));
      if (!tuple || PyList_Append(steps.get(), tuple.get()) < 0) return {};
    }
    PyRef provenance = to_str(chunk.provenance.provenance.display());
    if (!provenance) return {};
    return new_chunk(std::move(steps), std::move(provenance), chunk.seq);
  }

  Callable callable_;
  std::shared_ptr<const types::PartsLayout> layout_;
};

class PyResetHook final : public runtime::ResetHook {
 public:
  explicit PyResetHook(PyObject* hook) : hook_(hook) {}

  runtime::ResetHookResult run(std::string_view task) override {
    // This one value serves for an unavailable interpreter, for a C++ exception and for every
    // failure of the hook.
    const runtime::ResetHookResult failed{false, std::nullopt};
    return entered(failed, failed, [&]() -> runtime::ResetHookResult {
      PyRef arg = to_str(task);
      // If to_str failed, result stays empty and its exception goes to the unraisable hook like
      // one raised by the hook.
      PyRef result = arg ? PyRef::steal(call_callable(hook_.get(), arg.get())) : PyRef();
      if (!result) {
        PyErr_WriteUnraisable(hook_.get());
        return failed;
      }
      if (auto parsed = read_result(result.get())) return *parsed;
      // read_result returns nothing both for a wrong shape and when strict_bool raised; only a
      // wrong shape gets the TypeError built here.
      if (!PyErr_Occurred()) {
        PyRef repr = PyRef::steal(PyObject_Repr(result.get()));
        std::string shown = "<unrepr-able>";
        if (repr) {
          Py_ssize_t size = 0;
          const char* utf8 = PyUnicode_AsUTF8AndSize(repr.get(), &size);
          if (utf8 != nullptr) shown.assign(utf8, static_cast<std::size_t>(size));
        }
        // Clears any error from repr() or from its UTF-8 conversion, so the TypeError is the only
        // exception pending.
        PyErr_Clear();
        raise_type_error("reset hook must return bool or (bool, Optional[bool]); got " + shown);
      }
      // Reports either the TypeError or the strict_bool error, and clears it, with the returned
      // object as context.
      PyErr_WriteUnraisable(result.get());
      return failed;
    });
  }

 private:
  // A bool b is (b, b); a 2-tuple (bool, bool or None) is itself. Nothing
  // for any other shape (or when reading a numpy bool raised).
  static std::optional<runtime::ResetHookResult> read_result(PyObject* r) {
    // True gives (true, true); (False, None) gives (false, nullopt).
    if (auto b = strict_bool(r)) return runtime::ResetHookResult{*b, *b};
    // PyErr_Occurred separates a raising strict_bool from a value that is simply not a bool. The
    // size check keeps indexes 0 and 1 in range.
    if (PyErr_Occurred() || !PyTuple_Check(r) || PyTuple_Size(r) != 2) return std::nullopt;
    auto ok = strict_bool(PyTuple_GetItem(r, 0));
    if (!ok) return std::nullopt;
    PyObject* second = PyTuple_GetItem(r, 1);
    if (second == Py_None) return runtime::ResetHookResult{*ok, std::nullopt};
    auto verified = strict_bool(second);
    if (!verified) return std::nullopt;
    return runtime::ResetHookResult{*ok, *verified};
  }

  Callable hook_;
};

}  // namespace

std::string py_err_repr() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising makes value an exception instance even when only a type was raised.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  const auto text_of = [](PyObject* o) -> std::optional<std::string> {
    if (o == nullptr) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) return std::nullopt;
    return std::string(utf8, static_cast<std::size_t>(size));
  };
  if (!value_ref) return "<no exception>";
  // The temporary repr object lives to the end of this statement, so text_of copies its UTF-8
  // before it is released.
  if (auto repr = text_of(PyRef::steal(PyObject_Repr(value_ref.get())).get())) return *repr;
  PyErr_Clear();  // repr() raised: that second exception is dropped
  // For example, a ValueError whose repr() raises and whose str() is "bad" gives "ValueError:
  // bad".
  std::string shown = type_name(value_ref.get()) + ": ";
  if (auto str = text_of(PyRef::steal(PyObject_Str(value_ref.get())).get())) {
    shown += *str;
  } else {
    PyErr_Clear();
    shown += "<exception str() failed>";
  }
  return shown;
}

// The factories must be called with the interpreter lock held, because Callable's constructor
// takes a new reference; the caller keeps its own reference.
std::shared_ptr<runtime::SendVerb> make_send(PyObject* callable, std::shared_ptr<const types::PartsLayout> layout) {
  return std::make_shared<PySend>(callable, std::move(layout));
}

std::shared_ptr<runtime::UnitVerb> make_unit(PyObject* callable) { return std::make_shared<PyUnit>(callable); }

std::shared_ptr<runtime::ResetHook> make_reset_hook(PyObject* hook) { return std::make_shared<PyResetHook>(hook); }

// Returns a new reference, or null with an exception set.
PyObject* step_values(std::span<const double> values, const std::optional<types::SharedStr>& part,
                      const types::PartsLayout* layout) {
  if (layout == nullptr) return new_f64_array(values).release();
  std::optional<std::string_view> part_name;
  if (part) part_name = part->view();
  auto slices = layout->by_part(values, part_name);
  // The layout's error text becomes the ValueError message.
  if (!slices) return raise_value_error(slices.error());
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const types::PartsLayout::Slice& s : *slices) {
    PyRef key = to_str(s.name);
    PyRef array = new_f64_array(s.values);
    // PyDict_SetItem takes its own references. On any failure the partly filled dict is released
    // when dict goes out of scope.
    if (!key || !array || PyDict_SetItem(dict.get(), key.get(), array.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace ostrel::py
