/*
 * Implements the binding layer py.h declares: the finalisation gate, thread parking for the exit's
 * forced unwind, exception raising, and argument binding with typed reads. enter_interpreter and
 * set_finalising share entry_mu, so once set_finalising returns no thread can still take the
 * interpreter lock. Args::bind fills one borrowed slot per parameter, and the typed readers then
 * check and convert one slot each, setting a TypeError in CPython's own wording on a mismatch.
 */
#include "py.h"

#include <signal.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "arrays.h"

namespace ostrel::py {

namespace {

// Held shared from with_interpreter's check until it holds the lock, and
// exclusively by set_finalising() while it stores the flag: no thread passes
// the check and then takes the lock after finalisation has begun. Never
// destroyed: runtime threads may still look at it while the process exits.
std::shared_mutex& entry_mu() {
  // Allocated once and never freed, so the mutex outlives static destruction at process exit.
  static auto* mu = new std::shared_mutex();
  return *mu;
}

}  // namespace

void set_finalising() {
  // The exclusive lock waits for every thread inside enter_interpreter's shared section. Those
  // threads then either hold the interpreter lock already or see the flag.
  std::unique_lock lock(entry_mu());
  detail::g_finalising.store(true, std::memory_order_seq_cst);
}

// The finalising flag is checked before Py_IsInitialized, so the answer turns false as soon as
// set_finalising stores it.
bool interpreter_usable() { return !finalising() && Py_IsInitialized(); }

void prime_unwinder() {
  // One step of a backtrace is enough: it sets the table up and stops.
  _Unwind_Backtrace([](_Unwind_Context*, void*) { return _URC_END_OF_STACK; }, nullptr);
}

void park_thread() noexcept {
  // Signals go to the threads that are still running (the main thread
  // handles Ctrl-C) and never wake this one.
  sigset_t all;
  // With every signal blocked, pause() can only return spuriously; the loop keeps the thread
  // asleep until the process ends.
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

OSTREL_CATCHES_FORCED_UNWIND void restore_thread(PyThreadState* state) noexcept {
  try {
    // PyEval_RestoreThread is where CPython ends a thread once finalisation has begun; its forced
    // unwind is caught here and goes no further.
    PyEval_RestoreThread(state);
  } catch (const abi::__forced_unwind&) {
    park_thread();
  }
}

OSTREL_CATCHES_FORCED_UNWIND PyObject* call_callable(PyObject* callable, PyObject* arg) {
  try {
    // With a null arg the callable is called with no arguments; otherwise arg is its single
    // positional argument.
    return arg == nullptr ? PyObject_CallNoArgs(callable) : PyObject_CallFunctionObjArgs(callable, arg, nullptr);
  } catch (const abi::__forced_unwind&) {
    park_thread();
    return nullptr;  // not reached
  }
}

namespace detail {

bool enter_interpreter(PyGILState_STATE& state) {
  // The shared lock is held from the usable check through PyGILState_Ensure. set_finalising
  // therefore cannot store the flag between the two steps.
  std::shared_lock lock(entry_mu());
  if (!interpreter_usable()) return false;
  state = PyGILState_Ensure();
  return true;
}

void leave_interpreter(PyGILState_STATE state) { PyGILState_Release(state); }

}  // namespace detail

PyRef to_str(std::string_view text) {
  // The size is cast to Py_ssize_t. The "replace" handler turns each invalid byte into U+FFFD
  // instead of failing.
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::nullptr_t raise(PyObject* type, std::string_view message) {
  PyRef text = to_str(message);
  // With the message str created, the exception's value is that str.
  if (text) PyErr_SetObject(type, text.get());
  // Otherwise decoding failed and its MemoryError is the exception now.
  return nullptr;
}

namespace {

PyObject* internal_error_type() {
  // Created on first use and kept for the life of the process; only ever
  // touched with the interpreter lock held.
  static PyObject* type = [] {
    // The type is a BaseException subclass. A creation failure is stored as null and reported by
    // raise_internal.
    return PyErr_NewExceptionWithDoc("ostrel._core.InternalError",
                                     "An internal failure of the ostrel core: a defect, never a usage error.",
                                     PyExc_BaseException, nullptr);
  }();
  return type;
}

}  // namespace

std::nullptr_t raise_internal(std::string_view message) {
  PyObject* type = internal_error_type();
  // A null type means the exception class could not be created. The message is then printed to
  // stderr and the process aborted.
  if (type == nullptr) {
    // A failure while reporting a failure: nothing sound is left to do.
    std::fprintf(stderr, "ostrel._core: cannot raise InternalError for: %.*s\n", static_cast<int>(message.size()),
                 message.data());
    Py_FatalError("ostrel._core: failure while raising an internal error");
  }
  return raise(type, message);
}

std::nullptr_t raise_current_exception() noexcept {
  try {
    // Rethrows the exception in flight, which is why this may be called only inside a catch block.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // raise_internal builds strings and may itself throw. Any exception thrown while reporting
    // ends the process rather than escaping a noexcept function.
    try {
      raise_internal(e.what());
    } catch (...) {
      Py_FatalError("ostrel._core: failure while raising an internal error");
    }
  } catch (...) {
    try {
      raise_internal("unknown C++ exception");
    } catch (...) {
      Py_FatalError("ostrel._core: failure while raising an internal error");
    }
  }
  return nullptr;
}

std::string type_name(PyObject* o) { return class_name(reinterpret_cast<PyObject*>(Py_TYPE(o))); }

std::string class_name(PyObject* type) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name) {
    PyErr_Clear();
    // The lookup error is cleared so the caller can still build its message with "object" as the
    // name.
    return "object";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<Args> Args::bind(const char* function, std::span<const Param> params, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) {
  // fn ("name()") prefixes every message, as in "validate_robot_json() takes at most 1 positional
  // argument (2 given)".
  const std::string fn = std::string(function) + "()";
  if (params.size() > kMaxParams) {
    raise_internal(fn + " declares too many parameters");
    return std::nullopt;
  }
  Args bound(function, params);
  const auto count = static_cast<Py_ssize_t>(params.size());
  if (nargs > count) {
    raise_type_error(fn + " takes at most " + std::to_string(count) + " positional argument" +
                     (count == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)");
    return std::nullopt;
  }
  // Positional arguments fill the first nargs slots. nargs is at most count here, so the writes
  // stay inside slots_.
  for (Py_ssize_t i = 0; i < nargs; ++i) bound.slots_[static_cast<std::size_t>(i)] = args[i];

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // In the vectorcall convention kwnames holds only the keyword names; their values follow the
    // positional ones in args, hence args[nargs + k] below. For validate_robot_json(json=s), nargs
    // is 0 and slot 0 receives args[0].
    PyObject* key = PyTuple_GetItem(kwnames, k);  // borrowed; always a str
    if (key == nullptr) return std::nullopt;
    Py_ssize_t match = -1;
    for (Py_ssize_t p = 0; p < count && match < 0; ++p) {
      if (PyUnicode_CompareWithASCIIString(key, params[static_cast<std::size_t>(p)].name) == 0) match = p;
    }
    if (match < 0) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
      if (utf8 == nullptr) return std::nullopt;
      raise_type_error(fn + " got an unexpected keyword argument '" +
                       std::string(utf8, static_cast<std::size_t>(size)) + "'");
      return std::nullopt;
    }
    auto& slot = bound.slots_[static_cast<std::size_t>(match)];
    if (slot != nullptr) {
      raise_type_error("argument for " + fn + " given by name ('" + params[static_cast<std::size_t>(match)].name +
                       "') and position (" + std::to_string(match + 1) + ")");
      return std::nullopt;
    }
    slot = args[nargs + k];
  }

  // Required parameters are checked only after every keyword is placed, so a required argument may
  // come by position or by name.
  for (std::size_t p = 0; p < params.size(); ++p) {
    if (params[p].required && bound.slots_[p] == nullptr) {
      raise_type_error(fn + " missing required argument '" + params[p].name + "' (pos " + std::to_string(p + 1) +
                       ")");
      return std::nullopt;
    }
  }
  return bound;
}

std::optional<std::string_view> Args::str(std::size_t i) const {
  PyObject* o = slots_[i];
  if (o == nullptr || !PyUnicode_Check(o)) {
    raise_type_error(std::string(function_) + "() argument '" + params_[i].name + "' must be str, not " +
                     (o == nullptr ? std::string("nothing") : type_name(o)));
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The returned view points at the str's UTF-8 text. A lone surrogate fails here with
  // UnicodeEncodeError already set.
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::optional<std::string> Args::json_text(std::size_t i) const {
  PyObject* o = slots_[i];
  // A dict is serialised with json.dumps; any error from importing json or from dumps is left set
  // as it is.
  if (o != nullptr && PyDict_Check(o)) {
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    PyRef dumps = json ? PyRef::steal(PyObject_GetAttrString(json.get(), "dumps")) : PyRef();
    PyRef text = dumps ? PyRef::steal(PyObject_CallFunctionObjArgs(dumps.get(), o, nullptr)) : PyRef();
    if (!text) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) return std::nullopt;
    return std::string(utf8, static_cast<std::size_t>(size));
  }
  // Any non-str value other than a dict is rejected. An omitted argument falls through to str(),
  // which reports "not nothing".
  if (o != nullptr && !PyUnicode_Check(o)) {
    wrong_type(i, "str or dict");
    return std::nullopt;
  }
  auto text = str(i);
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool Args::optional_path(std::size_t i, std::optional<std::string>& out) const {
  out.reset();
  PyObject* o = slots_[i];
  if (o == nullptr || o == Py_None) return true;
  constexpr char kExpected[] = "str, os.PathLike or None";
  // A bytes object given directly is rejected, although PyOS_FSPath would accept it.
  if (PyBytes_Check(o)) return wrong_type(i, kExpected);  // a path object may give bytes; bare bytes are no path
  // Only a TypeError from PyOS_FSPath is rewritten into this function's message; any other
  // exception from __fspath__ propagates unchanged.
  PyRef path = PyRef::steal(PyOS_FSPath(o));
  if (!path) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return wrong_type(i, kExpected);
  }
  PyObject* converted = nullptr;
  // FSConverter encodes a str in the file-system encoding and passes bytes through, yielding bytes
  // in both cases.
  if (PyUnicode_FSConverter(path.get(), &converted) == 0) return false;  // a NUL (ValueError), an encoding error
  PyRef bytes = PyRef::steal(converted);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  out.emplace(data, static_cast<std::size_t>(size));
  return true;
}

bool Args::wrong_type(std::size_t i, const char* expected) const {
  raise_type_error(std::string(function_) + "() argument '" + params_[i].name + "' must be " + expected + ", not " +
                   type_name(slots_[i]));
  return false;
}

bool Args::str_or(std::size_t i, std::string_view fallback, std::string_view& out) const {
  if (slots_[i] == nullptr) {
    out = fallback;
    return true;
  }
  auto text = str(i);
  if (!text) return false;
  out = *text;
  return true;
}

bool Args::optional_str(std::size_t i, std::optional<std::string_view>& out) const {
  out.reset();
  if (slots_[i] == nullptr || slots_[i] == Py_None) return true;
  if (!PyUnicode_Check(slots_[i])) return wrong_type(i, "str or None");
  auto text = str(i);
  if (!text) return false;
  out = *text;
  return true;
}

bool Args::boolean_or(std::size_t i, bool fallback, bool& out) const {
  if (slots_[i] == nullptr) {
    out = fallback;
    return true;
  }
  auto b = strict_bool(slots_[i]);
  // strict_bool returns nullopt either with an exception set, which is passed on, or without one,
  // meaning the argument is not a bool.
  if (!b) return PyErr_Occurred() ? false : wrong_type(i, "bool");
  out = *b;
  return true;
}

bool Args::read_int64(std::size_t i, const char* expected, std::int64_t& out) const {
  PyObject* o = slots_[i];
  // Accepts only objects with __index__; floats are turned away with the same wrong-type message.
  if (PyFloat_Check(o) || !PyIndex_Check(o)) return wrong_type(i, expected);
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  // A -1 result with an exception set signals failure. An OverflowError, from 2**63 for example,
  // becomes this module's TypeError; other errors pass through unchanged.
  if (v == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    raise_type_error(std::string(function_) + "() argument '" + params_[i].name + "' is an int too large for 64 bits");
    return false;
  }
  out = v;
  return true;
}

bool Args::int64_or(std::size_t i, std::int64_t fallback, std::int64_t& out) const {
  if (slots_[i] == nullptr) {
    out = fallback;
    return true;
  }
  return read_int64(i, "int", out);
}

bool Args::optional_int64(std::size_t i, std::optional<std::int64_t>& out) const {
  out.reset();
  // An omitted argument and None both leave out empty. Anything else must be an int of at most 64
  // bits.
  if (slots_[i] == nullptr || slots_[i] == Py_None) return true;
  std::int64_t v = 0;
  if (!read_int64(i, "int or None", v)) return false;
  out = v;
  return true;
}

bool Args::optional_float(std::size_t i, std::optional<double>& out) const {
  // The check is delegated to read_optional_float (arrays.h), which receives the function and
  // parameter names so its messages match the other readers.
  return read_optional_float(slots_[i], function_, params_[i].name, out);
}

}  // namespace ostrel::py
