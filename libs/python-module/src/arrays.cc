#include "arrays.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrel::py {

namespace {

Numpy g_numpy;  // filled once, under the interpreter lock
bool g_numpy_ready = false;

// The head of numpy's array object and of its dtype, as numpy's public
// headers declare them (PyArrayObject_fields, PyArray_Descr). Every numpy
// extension reads these fields through inline accessors compiled into it, so
// numpy keeps them where they are; numpy 2 changed the dtype struct only
// after type_num.
struct NdArrayHead {
  PyObject_HEAD
  char* data;
  int nd;
  Py_ssize_t* dimensions;
  Py_ssize_t* strides;
  PyObject* base;
  PyObject* descr;
};
struct DescrHead {
  PyObject_HEAD
  PyTypeObject* typeobj;
  char kind;
  char type;
  char byteorder;
  char former_flags;
  int type_num;
};
constexpr int kNpyDouble = 12;  // NPY_DOUBLE

// The values of a one-dimensional, aligned, contiguous, native float64
// ndarray, read without the buffer protocol (whose export builds a format
// string on every call, a third of a control-loop tick); nothing otherwise.
std::optional<std::span<double>> f64_vector(PyObject* o) {
  const Numpy* np = numpy();
  if (np == nullptr) {
    PyErr_Clear();  // without numpy nothing is an ndarray
    return std::nullopt;
  }
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(np->ndarray))) return std::nullopt;
  const auto* array = reinterpret_cast<const NdArrayHead*>(o);
  const auto* descr = reinterpret_cast<const DescrHead*>(array->descr);
  if (array->nd != 1 || descr == nullptr || descr->type_num != kNpyDouble ||
      (descr->byteorder != '=' && descr->byteorder != '<') || array->strides[0] != sizeof(double) ||
      reinterpret_cast<std::uintptr_t>(array->data) % alignof(double) != 0) {
    return std::nullopt;
  }
  return std::span<double>(reinterpret_cast<double*>(array->data), static_cast<std::size_t>(array->dimensions[0]));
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
                        {"float64", &found.float64}};
  for (const Name& n : names) {
    *n.slot = PyObject_GetAttrString(module.get(), n.attribute);  // kept for the process
    if (*n.slot == nullptr) return nullptr;
  }
  g_numpy = found;
  g_numpy_ready = true;
  return &g_numpy;
}

PyRef new_f64_array(std::span<const double> values) {
  const Numpy* np = numpy();
  if (np == nullptr) return {};
  PyRef length = PyRef::steal(PyLong_FromSize_t(values.size()));
  if (!length) return {};
  PyRef array = PyRef::steal(PyObject_CallFunctionObjArgs(np->empty, length.get(), np->float64, nullptr));
  if (!array || values.empty()) return array;
  if (auto data = f64_vector(array.get()); data && data->size() == values.size()) {
    std::memcpy(data->data(), values.data(), values.size() * sizeof(double));  // a fresh array: ours to fill
    return array;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return {};
  std::memcpy(view.buf, values.data(), values.size() * sizeof(double));
  PyBuffer_Release(&view);
  return array;
}

bool FloatVec::read(PyObject* o, const char* function, const char* param) {
  release();
  if (PyUnicode_Check(o)) {
    raise_type_error(std::string(function) + "() argument '" + param + "' must be a sequence of numbers, not str");
    return false;
  }
  if (auto direct = f64_vector(o)) {
    data_ = direct->data();
    size_ = direct->size();
    return true;
  }
  if (PyObject_CheckBuffer(o)) {
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) == 0) {
      const bool in_place = view_.ndim == 1 && view_.itemsize == sizeof(double) && is_f64_format(view_.format) &&
                            view_.strides != nullptr && view_.strides[0] == sizeof(double) &&
                            reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0;
      if (in_place) {
        has_view_ = true;
        data_ = static_cast<const double*>(view_.buf);
        size_ = static_cast<std::size_t>(view_.shape[0]);
        return true;
      }
      PyBuffer_Release(&view_);
    } else {
      PyErr_Clear();  // not exportable that way: read it element by element
    }
  }
  return copy_sequence(o, function, param);
}

bool FloatVec::copy_sequence(PyObject* o, const char* function, const char* param) {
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
    const double v = PyFloat_AsDouble(item.get());
    if (v == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
      PyErr_Clear();
      return fail("must be a sequence of numbers; element " + std::to_string(n) + " is " + type_name(item.get()));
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
  if (has_view_) PyBuffer_Release(&view_);
  has_view_ = false;
  data_ = nullptr;
  size_ = 0;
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
