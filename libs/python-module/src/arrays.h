// Float vectors and numpy arrays at the Python boundary.
//
// numpy is reached through its Python objects only (the extension is built
// against the stable ABI and does not include numpy's C headers): arrays are
// read through the buffer protocol and made with numpy.empty, then filled
// through the buffer protocol. The numpy objects used here are looked up once,
// on first use, and kept for the life of the process.
//
// Everything here needs the interpreter lock.
#ifndef OSTREL_PYTHON_MODULE_ARRAYS_H_
#define OSTREL_PYTHON_MODULE_ARRAYS_H_

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "py.h"

namespace ostrel::py {

// The numpy objects this module uses; borrowed, alive for the process.
struct Numpy {
  PyObject* ndarray = nullptr;  // numpy.ndarray
  PyObject* bool_ = nullptr;    // numpy.bool_
  PyObject* empty = nullptr;    // numpy.empty
  PyObject* zeros = nullptr;    // numpy.zeros
  PyObject* f64_dtype = nullptr;  // numpy.dtype(numpy.float64)
  // ndarray's `dtype` attribute descriptor and its getter: reading an exact
  // ndarray's dtype through them skips the attribute lookup.
  PyObject* dtype_attr = nullptr;
  descrgetfunc dtype_get = nullptr;
};

// Imports numpy on first use. Null with ImportError (or whatever the import
// raised) set when numpy is not available.
const Numpy* numpy();

// A new one-dimensional float64 array holding a copy of `values`.
PyRef new_f64_array(std::span<const double> values);

// The arrays Episode.gate answers with. An answer its caller has let go of
// is refilled and handed out again, which costs a tenth of making one: that
// is, one only this pool still refers to, that nothing refers to weakly and
// that is still an exact, owning, writable, one-dimensional float64 array of
// the same length. Anything else is left to its holders and replaced by a
// new array. The arrays are read through numpy's object head (see
// arrays.cc); where that head is not laid out as expected, nothing is ever
// reused.
//
// Needs the interpreter lock, which serialises its users. A collection while
// a new array is made can let another thread's take run in between; the
// pool stays consistent through that.
class AnswerPool {
 public:
  // A float64 array holding a copy of `values`; null with the exception set.
  PyRef take(std::span<const double> values);
  // Lets go of the pool's arrays. The pool's owner calls it, with the
  // interpreter lock, before destroying the pool where that lock is released.
  void clear() { slots_ = {}; }

 private:
  // Two cover a loop that keeps each answer until the next one; the others
  // cover a few more answers kept a little longer.
  static constexpr std::size_t kSlots = 4;
  std::array<PyRef, kSlots> slots_;
  std::size_t next_ = 0;  // the slot a new array replaces
};

// How read_real read an object.
enum class RealRead : std::uint8_t {
  Ok,
  WrongType,  // not a real number (a complex one included); no exception set
  TooLarge,   // an int beyond a double's range; no exception set
  Failed,     // the conversion raised something else (a __float__ of its own); the exception is set
};

// A real number as float() reads it (a float, an int, numpy's scalars,
// anything with __float__ or __index__), except that a complex number is not
// one: float() of numpy's complex scalars drops the imaginary part.
// `known_real` skips that check for elements of an array whose dtype is real.
RealRead read_real(PyObject* o, double& out, bool known_real = false);

// An optional float argument of `function`: nothing for None or an omitted
// one (null). Otherwise TypeError "<function>() argument '<param>' must be
// float or None, not T", or "... is an int too large for a float". Returns
// false with the exception set.
bool read_optional_float(PyObject* o, const char* function, const char* param, std::optional<double>& out);

// A float vector read from a Python argument. A one-dimensional, aligned,
// contiguous float64 numpy array (or other buffer) is read in place without
// copying; its memory is borrowed while this object lives, so the argument
// must outlive it and no Python code may run in between. Any other ordered
// sequence (a list, a tuple, an array of another dtype or layout, another
// buffer) is read element by element with read_real and copied (inline for up
// to kInline values). Unordered collections (a set, a dict) are refused.
//
// Use: FloatVec v; if (!v.read(obj, "gate", "action")) return nullptr;
// Not copyable or movable: it may hold a buffer view into `obj`.
class FloatVec {
 public:
  static constexpr std::size_t kInline = 32;

  FloatVec() = default;
  FloatVec(const FloatVec&) = delete;
  FloatVec& operator=(const FloatVec&) = delete;
  ~FloatVec() { release(); }

  // Reads `o`. A str, a set or anything else that is neither an ordered
  // sequence nor a buffer is refused with "<function>() argument '<param>'
  // must be a sequence of numbers, not T"; an element that is not a real
  // number with "...; element N is T", one too large with "...; element N is
  // an int too large for a float" (all TypeError); an element whose own
  // conversion raised something else raises that. Returns false with the
  // exception set.
  bool read(PyObject* o, const char* function, const char* param);

  std::span<const double> span() const { return {data_, size_}; }

 private:
  // Borrows `o`'s memory when its export under `flags` is one-dimensional,
  // contiguous, aligned doubles; false (no exception set) otherwise, with
  // `real` telling whether the export was one-dimensional and of a real
  // numeric format (its elements need no complex check).
  bool view_in_place(PyObject* o, int flags, bool* real = nullptr);
  bool copy_sequence(PyObject* o, const char* function, const char* param, bool known_real);
  void release();

  // Left uninitialised: zeroing them would cost more than a tick's gate.
  Py_buffer view_;  // valid while has_view_
  bool has_view_ = false;
  const double* data_ = nullptr;
  std::size_t size_ = 0;
  std::array<double, kInline> inline_;  // the first size_ values when copied
  std::vector<double> heap_;
};

// A Python bool or a numpy bool scalar as a C++ bool; nothing for any other
// object (an int included). Sets no exception, except that the truth value of
// a numpy bool may raise (then nothing with the exception set; check
// PyErr_Occurred).
std::optional<bool> strict_bool(PyObject* o);

}  // namespace ostrel::py

#endif  // OSTREL_PYTHON_MODULE_ARRAYS_H_
