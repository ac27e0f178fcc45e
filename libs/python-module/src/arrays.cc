#include "arrays.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrel::py {

namespace {

Numpy g_numpy;  // filled once, under the interpreter lock
bool g_numpy_ready = false;

// True when `o` is an ndarray whose dtype is numpy's native float64 dtype
// object. Such an array can be exported without a format string: building
// one is most of what numpy's export costs, a third of a control-loop tick.
bool is_native_f64_ndarray(PyObject* o, const Numpy& np) {
  if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(np.ndarray)) return false;
  // An exact ndarray has no instance dict and its type is immutable, so
  // o.dtype is always this descriptor's getter.
  PyRef dtype = PyRef::steal(np.dtype_get(np.dtype_attr, o, np.ndarray));
  if (!dtype) {
    PyErr_Clear();
    return false;
  }
  return dtype.get() == np.f64_dtype;
}

// A buffer format of one real number: an integer, a bool or a float type
// code, after an optional byte-order mark. Complex ("Zd"), object ("O") and
// compound formats are not.
bool is_real_format(const char* format) {
  if (format == nullptr) return true;  // no format means unsigned bytes
  std::string_view f(format);
  if (!f.empty() && std::string_view("@=<>!").find(f.front()) != std::string_view::npos) f.remove_prefix(1);
  return f.size() == 1 && std::string_view("?bBhHiIlLqQnNefdg").find(f.front()) != std::string_view::npos;
}

bool is_f64_format(const char* format) {
  // numpy writes "d"; the prefixed native and little-endian forms mean the
  // same on the little-endian hosts this is built for.
  if (format == nullptr) return false;
  const std::string_view f(format);
  return f == "d" || f == "@d" || f == "=d" || f == "<d";
}

}  // namespace

const Numpy* numpy() {
  if (g_numpy_ready) return &g_numpy;
  PyRef module = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!module) return nullptr;
  Numpy found;
  struct Name {
    const char* attribute;
    PyObject** slot;
  };
  const Name names[] = {{"ndarray", &found.ndarray},
                        {"bool_", &found.bool_},
                        {"empty", &found.empty},
                        {"zeros", &found.zeros}};
  for (const Name& n : names) {
    *n.slot = PyObject_GetAttrString(module.get(), n.attribute);  // kept for the process
    if (*n.slot == nullptr) return nullptr;
  }
  PyRef dtype_type = PyRef::steal(PyObject_GetAttrString(module.get(), "dtype"));
  if (!dtype_type) return nullptr;
  PyRef float64 = PyRef::steal(PyObject_GetAttrString(module.get(), "float64"));
  if (!float64) return nullptr;
  found.f64_dtype = PyObject_CallFunctionObjArgs(dtype_type.get(), float64.get(), nullptr);  // kept for the process
  if (found.f64_dtype == nullptr) return nullptr;
  found.dtype_attr = PyObject_GetAttrString(found.ndarray, "dtype");  // kept for the process
  if (found.dtype_attr == nullptr) return nullptr;
  found.dtype_get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(found.dtype_attr), Py_tp_descr_get));
  if (found.dtype_get == nullptr) {
    PyErr_SetString(PyExc_ImportError, "numpy.ndarray.dtype is not a descriptor");
    return nullptr;
  }
  g_numpy = found;
  g_numpy_ready = true;
  return &g_numpy;
}

namespace {

// Gate answers are short arrays of a few widths, made on every tick. For
// each width up to kTemplateWidths - 1 a private float64 array is kept for
// the process, with its buffer exported for good (so numpy can never move
// its memory): the values are written into it and its bound `copy` makes
// the answer. That costs one ndarray.copy(), where numpy.empty plus an
// export of the new array cost twice as much.
constexpr std::size_t kTemplateWidths = 17;
struct Template {
  PyObject* copy = nullptr;  // the kept array's bound copy method
  Py_buffer view{};          // the kept array's buffer, never released
};
Template g_templates[kTemplateWidths];  // filled on first use, under the interpreter lock

const Template* template_for(const Numpy& np, std::size_t n) {
  Template& t = g_templates[n];
  if (t.copy != nullptr) return &t;
  PyRef length = PyRef::steal(PyLong_FromSize_t(n));
  if (!length) return nullptr;
  PyRef zeros = PyRef::steal(PyObject_CallFunctionObjArgs(np.zeros, length.get(), np.f64_dtype, nullptr));
  if (!zeros) return nullptr;
  PyRef copy = PyRef::steal(PyObject_GetAttrString(zeros.get(), "copy"));
  if (!copy) return nullptr;
  if (PyObject_GetBuffer(zeros.get(), &t.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  t.copy = copy.release();  // holds the array; both live for the process
  return &t;
}

}  // namespace

PyRef new_f64_array(std::span<const double> values) {
  const Numpy* np = numpy();
  if (np == nullptr) return {};
  if (values.size() < kTemplateWidths) {
    const Template* t = template_for(*np, values.size());
    if (t == nullptr) return {};
    // Bounded by the check above, the copy would be expanded inline as
    // `rep movsq`, whose start-up alone costs more than a gate tick's whole
    // answer; hiding the bound leaves it to the C library's memcpy, which
    // moves a few dozen bytes in a handful of cycles.
    if (!values.empty()) {
      std::size_t bytes = values.size() * sizeof(double);
      asm("" : "+r"(bytes));
      std::memcpy(t->view.buf, values.data(), bytes);
    }
    return PyRef::steal(PyObject_CallNoArgs(t->copy));
  }
  PyRef length = PyRef::steal(PyLong_FromSize_t(values.size()));
  if (!length) return {};
  PyRef array = PyRef::steal(PyObject_CallFunctionObjArgs(np->empty, length.get(), np->f64_dtype, nullptr));
  if (!array) return array;
  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return {};
  std::memcpy(view.buf, values.data(), values.size() * sizeof(double));
  PyBuffer_Release(&view);
  return array;
}

namespace {

// The head of numpy's array object: the fields numpy's own C API macros read
// (PyArray_DATA, PyArray_DIMS, ...), in an order numpy has kept across its
// 1.x and 2.x ABIs, which extensions built against either rely on. This
// module does not build against numpy's headers, so the head is checked
// against a known array before the pool trusts it.
struct ArrayHead {
  PyObject_HEAD
  char* data;
  int nd;
  Py_ssize_t* dimensions;
  Py_ssize_t* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
  PyObject* weakreflist;
};
constexpr int kCContiguous = 0x0001;  // NPY_ARRAY_C_CONTIGUOUS
constexpr int kOwnData = 0x0004;      // NPY_ARRAY_OWNDATA
constexpr int kAligned = 0x0100;      // NPY_ARRAY_ALIGNED
constexpr int kWriteable = 0x0400;    // NPY_ARRAY_WRITEABLE
constexpr int kRefillable = kCContiguous | kOwnData | kAligned | kWriteable;

const ArrayHead& head_of(PyObject* array) { return *reinterpret_cast<const ArrayHead*>(array); }

// Whether `array`, an exact ndarray, can take `n` values in place: a
// one-dimensional, owning, writable float64 array of that length whose
// memory nothing else can see (no view's base, no weak reference, no
// export, no other reference: only the pool's own).
bool refillable(PyObject* array, const Numpy& np, std::size_t n) {
  const ArrayHead& h = head_of(array);
  return Py_REFCNT(array) == 1 && h.weakreflist == nullptr && h.base == nullptr && h.nd == 1 &&
         h.dimensions[0] == static_cast<Py_ssize_t>(n) && h.strides[0] == sizeof(double) && h.descr == np.f64_dtype &&
         (h.flags & kRefillable) == kRefillable;
}

// Whether numpy's arrays have the head above: checked once, on a template
// array whose memory, length and dtype are known.
bool head_matches(const Numpy& np) {
  static const bool matches = [&] {
    constexpr std::size_t kWidth = 3;
    const Template* t = template_for(np, kWidth);
    if (t == nullptr) {
      PyErr_Clear();
      return false;
    }
    PyObject* array = t->view.obj;
    if (Py_TYPE(array) != reinterpret_cast<PyTypeObject*>(np.ndarray)) return false;
    const ArrayHead& h = head_of(array);
    return h.data == t->view.buf && h.nd == 1 && h.dimensions[0] == static_cast<Py_ssize_t>(kWidth) &&
           h.strides[0] == sizeof(double) && h.descr == np.f64_dtype && h.base == nullptr &&
           h.weakreflist == nullptr && (h.flags & kRefillable) == kRefillable;
  }();
  return matches;
}

}  // namespace

PyRef AnswerPool::take(std::span<const double> values) {
  const Numpy* np = numpy();
  if (np == nullptr) return {};
  if (head_matches(*np)) {
    for (PyRef& slot : slots_) {
      if (slot && refillable(slot.get(), *np, values.size())) {
        if (!values.empty()) std::memcpy(head_of(slot.get()).data, values.data(), values.size_bytes());
        return slot;
      }
    }
  }
  // Made before the slot is touched: making it may run a collection, and so
  // Python code that could reach this pool through another thread's gate.
  PyRef array = new_f64_array(values);
  if (!array) return array;
  slots_[next_] = array;
  next_ = (next_ + 1) % kSlots;
  return array;
}

bool FloatVec::read(PyObject* o, const char* function, const char* param) {
  release();
  const Numpy* np = numpy();
  if (np == nullptr) PyErr_Clear();  // without numpy, arrays of other kinds still export buffers
  // numpy's own float64 arrays export without a format string; any other
  // buffer must say it holds doubles.
  if (np != nullptr && is_native_f64_ndarray(o, *np) && view_in_place(o, PyBUF_STRIDES)) return true;
  bool known_real = false;
  const bool buffer = PyObject_CheckBuffer(o);
  if (buffer && view_in_place(o, PyBUF_RECORDS_RO, &known_real)) return true;
  // Only an ordered sequence has one reading: a set's order is arbitrary and
  // a dict would give its keys. A str is a sequence, but of characters.
  if (PyUnicode_Check(o) || (!buffer && !PySequence_Check(o))) {
    raise_type_error(std::string(function) + "() argument '" + param + "' must be a sequence of numbers, not " +
                     type_name(o));
    return false;
  }
  return copy_sequence(o, function, param, known_real);
}

bool FloatVec::view_in_place(PyObject* o, int flags, bool* real) {
  if (PyObject_GetBuffer(o, &view_, flags) < 0) {
    PyErr_Clear();  // not exportable that way
    return false;
  }
  if (real != nullptr) *real = view_.ndim == 1 && is_real_format(view_.format);
  const bool format_ok = (flags & PyBUF_FORMAT) == 0 || is_f64_format(view_.format);
  if (format_ok && view_.ndim == 1 && view_.itemsize == sizeof(double) && view_.strides != nullptr &&
      view_.strides[0] == sizeof(double) && reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0) {
    has_view_ = true;
    data_ = static_cast<const double*>(view_.buf);
    size_ = static_cast<std::size_t>(view_.shape[0]);
    return true;
  }
  PyBuffer_Release(&view_);
  return false;
}

bool FloatVec::copy_sequence(PyObject* o, const char* function, const char* param, bool known_real) {
  const auto fail = [&](const std::string& what) {
    raise_type_error(std::string(function) + "() argument '" + param + "' " + what);
    return false;
  };
  PyRef iter = PyRef::steal(PyObject_GetIter(o));
  if (!iter) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return fail("must be a sequence of numbers, not " + type_name(o));
  }
  std::size_t n = 0;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    double v = 0;
    switch (read_real(item.get(), v, known_real)) {
      case RealRead::Ok:
        break;
      case RealRead::WrongType:
        return fail("must be a sequence of numbers; element " + std::to_string(n) + " is " + type_name(item.get()));
      case RealRead::TooLarge:
        return fail("must be a sequence of numbers; element " + std::to_string(n) + " is an int too large for a float");
      case RealRead::Failed:
        return false;
    }
    if (n < kInline) {
      inline_[n] = v;
    } else {
      if (n == kInline) heap_.assign(inline_.begin(), inline_.end());
      heap_.push_back(v);
    }
    ++n;
  }
  if (PyErr_Occurred()) return false;
  data_ = n <= kInline ? inline_.data() : heap_.data();
  size_ = n;
  return true;
}

void FloatVec::release() {
  if (has_view_) release_buffer(&view_);
  has_view_ = false;
  data_ = nullptr;
  size_ = 0;
}

namespace {

// numbers.Complex and numbers.Real, imported on first use and kept for the
// process; null with the import's exception set when that fails.
PyObject* const* number_abcs() {
  static PyObject* abcs[2] = {nullptr, nullptr};  // filled under the interpreter lock
  if (abcs[1] != nullptr) return abcs;
  PyRef numbers = PyRef::steal(PyImport_ImportModule("numbers"));
  if (!numbers) return nullptr;
  PyRef complex_abc = PyRef::steal(PyObject_GetAttrString(numbers.get(), "Complex"));
  PyRef real_abc = PyRef::steal(PyObject_GetAttrString(numbers.get(), "Real"));
  if (!complex_abc || !real_abc) return nullptr;
  abcs[0] = complex_abc.release();
  abcs[1] = real_abc.release();
  return abcs;
}

// 1 for a complex number that is not a real one (complex, numpy's complex
// scalars), 0 otherwise, -1 with an exception set.
int complex_only(PyObject* o) {
  if (PyComplex_Check(o)) return 1;
  PyObject* const* abcs = number_abcs();
  if (abcs == nullptr) return -1;
  const int is_complex = PyObject_IsInstance(o, abcs[0]);
  if (is_complex <= 0) return is_complex;
  const int is_real = PyObject_IsInstance(o, abcs[1]);
  return is_real < 0 ? -1 : !is_real;
}

}  // namespace

RealRead read_real(PyObject* o, double& out, bool known_real) {
  // Floats and ints (numpy's float64 and bools among them) are real; for
  // anything else float() may be lossy.
  if (!known_real && !PyFloat_Check(o) && !PyLong_Check(o)) {
    const int lossy = complex_only(o);
    if (lossy < 0) return RealRead::Failed;
    if (lossy == 1) return RealRead::WrongType;
  }
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return RealRead::WrongType;
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return RealRead::TooLarge;
    }
    return RealRead::Failed;
  }
  out = v;
  return RealRead::Ok;
}

bool read_optional_float(PyObject* o, const char* function, const char* param, std::optional<double>& out) {
  out.reset();
  if (o == nullptr || o == Py_None) return true;
  double v = 0;
  const auto fail = [&](const std::string& what) {
    raise_type_error(std::string(function) + "() argument '" + param + "' " + what);
    return false;
  };
  switch (read_real(o, v)) {
    case RealRead::Ok:
      out = v;
      return true;
    case RealRead::WrongType:
      return fail("must be float or None, not " + type_name(o));
    case RealRead::TooLarge:
      return fail("is an int too large for a float");
    case RealRead::Failed:
      break;
  }
  return false;
}

std::optional<bool> strict_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  const Numpy* np = numpy();
  if (np == nullptr) {
    PyErr_Clear();  // without numpy nothing can be a numpy bool
    return std::nullopt;
  }
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(np->bool_))) return std::nullopt;
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) return std::nullopt;
  return truth == 1;
}

}  // namespace ostrel::py
