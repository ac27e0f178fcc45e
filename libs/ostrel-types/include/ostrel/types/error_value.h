// ErrorValue: the accessors every error value of the project shares.
//
// An error value E is a small class with one struct per kind of failure, each
// carrying its arguments, held in a private std::variant `v_` of them, and a
// message() that writes the fixed display text. Deriving from ErrorValue<E>
// (with ErrorValue<E> a friend, so that it may read v_) gives E the means to
// look at the kind: variant(), is<T>() and get_if<T>().
//
// Thread safety: as E; the error values are immutable and copy freely.
#ifndef OSTREL_TYPES_ERROR_VALUE_H_
#define OSTREL_TYPES_ERROR_VALUE_H_

#include <variant>

namespace ostrel::types {

template <typename E>
class ErrorValue {
 public:
  // E's variant of kinds.
  const auto& variant() const { return static_cast<const E&>(*this).v_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(variant());
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&variant());
  }

  bool operator==(const ErrorValue&) const = default;
};

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_ERROR_VALUE_H_
