// The small layer over CPython's stable ABI (Py_LIMITED_API 0x030A0000) that
// every entry point of the _core module is written with: an owning reference,
// interpreter-lock guards, argument binding for METH_FASTCALL | METH_KEYWORDS,
// raising exceptions, and the catch-all that keeps C++ exceptions out of the
// interpreter.
//
// Everything here must be called with the interpreter lock held, except
// with_interpreter (which takes it), the GilRelease destructor (which takes
// it back) and the finalisation functions (any thread).
//
// Interpreter exit. CPython stops every thread but its own that reaches for
// the interpreter lock once finalisation has begun: it ends the thread with
// pthread_exit, whose forced unwind runs the cleanups of every frame above.
// Our threads (and the integrator's daemon threads inside our methods) can be
// anywhere in Python at that moment. So no frame of ours may act on that
// unwind: from set_finalising() on, cleanups leave Python objects alone (the
// process is ending; they leak), and the places that take the lock back (the
// GilRelease destructor, with_interpreter, guarded, PyRef's release) catch the
// forced unwind and park the thread where it stands until the process ends,
// so that nothing unwinds further: not into a lock guard, not into a runtime
// frame, not back into the interpreter.
#ifndef OSTREL_PYTHON_MODULE_PY_H_
#define OSTREL_PYTHON_MODULE_PY_H_

#include <Python.h>
#include <cxxabi.h>

#include "buffer_abi.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::py {

// ---- interpreter exit

namespace detail {
// Set once by set_finalising(); seq_cst store, acquire loads. A thread that
// CPython stops at exit reached for the lock after the exit hook stored it
// (the store comes before finalisation begins), so it sees it.
inline std::atomic<bool> g_finalising{false};
}  // namespace detail

// Marks the interpreter as going away: from now on no callable is entered
// (with_interpreter runs nothing) and cleanups leave Python objects alone.
// Called once by the exit hook, with the interpreter lock released; returns
// once no thread is between with_interpreter's check and its taking the lock.
void set_finalising();
// Readies this module's own copy of the unwinder for the exit's forced unwind.
// The installed module links libgcc statically, but glibc drives pthread_exit's
// unwind with the system's libgcc_s, whose context our frames' personality
// routine then hands to our copy's register accessors; those abort until our
// copy has unwound once and so set up its register table. Called once, by the
// module's initialisation.
void prime_unwinder();
// True once set_finalising() ran. Any thread.
inline bool finalising() { return detail::g_finalising.load(std::memory_order_acquire); }
// The interpreter may be entered: initialised and not finalising. Any thread.
bool interpreter_usable();

// Stops the calling thread for good: it blocks every signal and sleeps until
// the process ends. For a thread that CPython is ending at exit (see above).
// Never returns, but is not declared noreturn: the address sanitizer would
// then reset the thread's stack shadow first, through a call whose buffer lies
// where the frames the forced unwind took away left that shadow stale.
void park_thread() noexcept;

// Marks the functions that catch the forced unwind. It is glibc's, not a C++
// exception, so the handler's reference binds to no object, which the
// undefined-behaviour sanitizer would report.
#define OSTREL_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))

// Releases one reference (null is none). Nothing once finalising; a release
// whose finaliser is stopped by the exit parks the thread.
OSTREL_CATCHES_FORCED_UNWIND inline void release_ref(PyObject* o) noexcept {
  if (o == nullptr || finalising()) return;
  try {
    Py_DECREF(o);
  } catch (const abi::__forced_unwind&) {
    park_thread();
  }
}

// Releases a buffer view taken with PyObject_GetBuffer, from a cleanup;
// nothing once finalising.
inline void release_buffer(Py_buffer* view) noexcept {
  if (!finalising()) PyBuffer_Release(view);
}

// One strong reference, released on destruction. Null means "no object"; a
// function returning a null PyRef has set a Python exception.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (as returned by most C API calls); may be null.
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyRef(const PyRef& other) : p_(other.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~PyRef() { release_ref(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller, e.g. as an entry point's result.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// Takes the lock back for `state` (PyEval_RestoreThread); a thread that
// CPython stops there at exit is parked.
void restore_thread(PyThreadState* state) noexcept;

// Releases the interpreter lock for the guard's scope, so that runtime
// threads can call back into Python while this thread waits. No Python API
// may be used inside the scope except through with_lock_back.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { restore_thread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  // Runs `f` with the lock taken back for its duration (to run signal
  // handlers during a long wait, say). `f` must not throw.
  template <typename F>
  void with_lock_back(F&& f) {
    restore_thread(state_);
    std::forward<F>(f)();
    state_ = PyEval_SaveThread();
  }

 private:
  PyThreadState* state_;
};

namespace detail {
// with_interpreter's two halves: the check and PyGILState_Ensure as one step
// with respect to set_finalising() (false, nothing taken, once finalising),
// and PyGILState_Release.
bool enter_interpreter(PyGILState_STATE& state);
void leave_interpreter(PyGILState_STATE state);
}  // namespace detail

// Runs `body` with the interpreter lock held, from any thread (a thread that
// holds it already keeps it), and gives the lock back. Returns false, having
// run nothing, when the interpreter is not usable. A C++ exception from
// `body` gives the lock back and propagates; a thread that CPython stops at
// exit inside `body` is parked there (it holds no lock any more).
template <typename Body>
OSTREL_CATCHES_FORCED_UNWIND bool with_interpreter(Body&& body) {
  PyGILState_STATE state;
  if (!detail::enter_interpreter(state)) return false;
  try {
    std::forward<Body>(body)();
  } catch (const abi::__forced_unwind&) {
    park_thread();
  } catch (...) {
    detail::leave_interpreter(state);
    throw;
  }
  detail::leave_interpreter(state);
  return true;
}

// Calls an integrator's callable, with `arg` as its one argument when not
// null; a new reference, or null with the exception set. Where a runtime
// thread spends its time in Python, so the exit stops it here most often: the
// thread is parked right in this frame, before any frame of ours is unwound.
PyObject* call_callable(PyObject* callable, PyObject* arg = nullptr);

// A new str from UTF-8 text; invalid bytes become U+FFFD rather than an error.
PyRef to_str(std::string_view text);

// Raise `type` with `message`. Return nullptr so entry points can
// `return raise(...)`.
std::nullptr_t raise(PyObject* type, std::string_view message);
inline std::nullptr_t raise_value_error(std::string_view m) { return raise(PyExc_ValueError, m); }
inline std::nullptr_t raise_type_error(std::string_view m) { return raise(PyExc_TypeError, m); }
inline std::nullptr_t raise_runtime_error(std::string_view m) { return raise(PyExc_RuntimeError, m); }

// Raises the module's exception for internal failures (a defect, never a
// usage error): "ostrel._core.InternalError", a BaseException so that broad
// `except Exception` handlers do not swallow it. If even that cannot be
// raised, the process aborts.
std::nullptr_t raise_internal(std::string_view message);

// Turns the C++ exception in flight into a Python exception: MemoryError for
// std::bad_alloc, the internal exception for everything else. Call only from
// a catch block.
std::nullptr_t raise_current_exception() noexcept;

// Runs an entry point's body so that no C++ exception unwinds into the
// interpreter. `body` returns a new reference, or null with an exception set.
// A daemon thread that CPython stops at exit inside `body` is parked here.
template <typename Body>
OSTREL_CATCHES_FORCED_UNWIND PyObject* guarded(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const abi::__forced_unwind&) {
    park_thread();
    return nullptr;  // not reached
  } catch (...) {
    return raise_current_exception();
  }
}

// One parameter of a function or method callable from Python.
struct Param {
  const char* name;
  bool required = false;
};

// Binds METH_FASTCALL | METH_KEYWORDS arguments to parameters by position
// and keyword, with CPython's messages for a wrong call. On success every
// slot holds a borrowed reference, or nullptr for an omitted parameter; on
// failure a TypeError is set. `function` is the name the messages use
// (e.g. "validate_robot_json").
class Args {
 public:
  static std::optional<Args> bind(const char* function, std::span<const Param> params, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames);

  // The argument of parameter `i`, or nullptr when it was omitted.
  PyObject* operator[](std::size_t i) const { return slots_[i]; }

  // The UTF-8 text of a str argument. Anything else raises "f() argument 'p'
  // must be str, not T" and yields nullopt; so does text that cannot be
  // encoded (a lone surrogate, as UnicodeEncodeError). The view lives as long
  // as the argument.
  std::optional<std::string_view> str(std::size_t i) const;

  // JSON text given as a str, or as a dict that json.dumps writes as text
  // (whose errors are raised as they are). Anything else raises "f()
  // argument 'p' must be str or dict, not T" and yields nullopt.
  std::optional<std::string> json_text(std::size_t i) const;

  // A file-system path: None or omitted (nullopt in `out`), a str or an
  // os.PathLike (whose __fspath__ may give str or bytes), in the file-system
  // encoding. A NUL in it raises ValueError; anything else (bare bytes
  // included) raises "f() argument 'p' must be str, os.PathLike or None,
  // not T".
  bool optional_path(std::size_t i, std::optional<std::string>& out) const;

  // Typed reads of the argument of parameter `i`. Each returns false with
  // "f() argument 'p' must be T, not U" (TypeError) set when the argument has
  // the wrong type; an omitted argument takes `fallback`, and None is
  // accepted where the result is optional.
  bool str_or(std::size_t i, std::string_view fallback, std::string_view& out) const;
  bool optional_str(std::size_t i, std::optional<std::string_view>& out) const;
  // A Python bool or a numpy bool scalar; never an int.
  bool boolean_or(std::size_t i, bool fallback, bool& out) const;
  // An int (anything with __index__, not a float) of at most 64 bits; one
  // beyond raises TypeError "... is an int too large for 64 bits".
  bool int64_or(std::size_t i, std::int64_t fallback, std::int64_t& out) const;
  bool optional_int64(std::size_t i, std::optional<std::int64_t>& out) const;
  // A real number (read_optional_float, arrays.h).
  bool optional_float(std::size_t i, std::optional<double>& out) const;
  // The argument, or nullptr when it was omitted or None.
  PyObject* object_or_null(std::size_t i) const { return slots_[i] == Py_None ? nullptr : slots_[i]; }

  static constexpr std::size_t kMaxParams = 32;

 private:
  Args(const char* function, std::span<const Param> params) : function_(function), params_(params) {}
  bool wrong_type(std::size_t i, const char* expected) const;
  // The int64 reading of int64_or and optional_int64; `expected` names the
  // type in the wrong-type message.
  bool read_int64(std::size_t i, const char* expected, std::int64_t& out) const;

  const char* function_;
  std::span<const Param> params_;
  std::array<PyObject*, kMaxParams> slots_{};
};

// __enter__ of a class whose instances are their own context manager.
inline PyObject* enter_self(PyObject* self, PyObject*) { return Py_NewRef(self); }
// The parameters of __exit__.
inline constexpr Param kExitParams[] = {{"exc_type", true}, {"exc", true}, {"tb", true}};

// A METH_FASTCALL | METH_KEYWORDS function, stored under the generic
// PyCFunction type of PyMethodDef and called with its real signature.
template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}
inline constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// The name of an object's type, for messages ("int", "NoneType").
std::string type_name(PyObject* o);
// The name of a class itself ("ValueError"); `type` must be a type object.
std::string class_name(PyObject* type);

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_PY_H_
