// The small layer over CPython's stable ABI (Py_LIMITED_API 0x030B0000) that
// every entry point of the _core module is written with: an owning reference,
// interpreter-lock guards, argument binding for METH_FASTCALL | METH_KEYWORDS,
// raising exceptions, and the catch-all that keeps C++ exceptions out of the
// interpreter.
//
// Everything here must be called with the interpreter lock held, except the
// GilAcquire constructor (which takes it) and the GilRelease destructor
// (which takes it back).
#ifndef OSTREL_PYTHON_MODULE_PY_H_
#define OSTREL_PYTHON_MODULE_PY_H_

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::py {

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
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller, e.g. as an entry point's result.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for the guard's scope, so that runtime
// threads can call back into Python while this thread waits. No Python API
// may be used inside the scope.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock for the guard's scope from any thread (a thread
// that already holds it keeps it). The interpreter must be initialised.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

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
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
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
  // An int (anything with __index__, not a float); OverflowError beyond 64
  // bits.
  bool int64_or(std::size_t i, std::int64_t fallback, std::int64_t& out) const;
  bool optional_int64(std::size_t i, std::optional<std::int64_t>& out) const;
  // A float or anything convertible to one (an int, a numpy scalar).
  bool optional_float(std::size_t i, std::optional<double>& out) const;
  // The argument, or nullptr when it was omitted or None.
  PyObject* object_or_null(std::size_t i) const { return slots_[i] == Py_None ? nullptr : slots_[i]; }

  static constexpr std::size_t kMaxParams = 32;

 private:
  Args(const char* function, std::span<const Param> params) : function_(function), params_(params) {}
  bool wrong_type(std::size_t i, const char* expected) const;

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
