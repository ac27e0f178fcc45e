// TypesError: the one error of every conversion in the domain library
// (robot and space validation, action flattening, provenance).
//
// A small value: one alternative per kind of rejection, each carrying its
// arguments. message() writes the fixed display text with the arguments
// substituted; callers surface that text unchanged (the Python layer raises
// ValueError with it, the session builder wraps it).
//
// Field and enum names are static texts (string literals); part names are
// owned copies because they come from the rejected input.
//
// Thread safety: an immutable value; copy freely.
#ifndef OSTREL_TYPES_ERROR_H_
#define OSTREL_TYPES_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostrel/types/error_value.h"

namespace ostrel::types {

class TypesError : public ErrorValue<TypesError> {
 public:
  // "missing required field: {}"
  struct MissingField {
    std::string_view field;
    bool operator==(const MissingField&) const = default;
  };
  // "invalid enum value {} for {}"
  struct InvalidEnum {
    std::int32_t value;
    std::string_view name;
    bool operator==(const InvalidEnum&) const = default;
  };
  // "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"
  struct EmptyFrameId {
    bool operator==(const EmptyFrameId&) const = default;
  };
  // "{} must be declared, never guessed (is UNSPECIFIED)"
  struct Unspecified {
    std::string_view field;
    bool operator==(const Unspecified&) const = default;
  };
  // "dimension mismatch: expected {}, got {}"
  struct DimensionMismatch {
    std::size_t expected;
    std::size_t got;
    bool operator==(const DimensionMismatch&) const = default;
  };
  // "Composite nesting depth is pinned to 1 in v0 (part {:?} is itself composite)"
  struct NestedComposite {
    std::string part;
    bool operator==(const NestedComposite&) const = default;
  };
  // "duplicate composite part name {:?}"
  struct DuplicatePart {
    std::string part;
    bool operator==(const DuplicatePart&) const = default;
  };
  // "action references unknown part {:?}"
  struct UnknownPart {
    std::string part;
    bool operator==(const UnknownPart&) const = default;
  };
  // "part {:?} missing from composite action"
  struct MissingPart {
    std::string part;
    bool operator==(const MissingPart&) const = default;
  };
  // "opaque action spaces are monitor-only and cannot be flattened for execution"
  struct OpaqueNotExecutable {
    bool operator==(const OpaqueNotExecutable&) const = default;
  };
  // "NOOP markers are gate outputs, not executable actions"
  struct NoopNotExecutable {
    bool operator==(const NoopNotExecutable&) const = default;
  };
  // "invalid {}: {}"
  struct InvalidValue {
    std::string_view field;
    std::string_view reason;
    bool operator==(const InvalidValue&) const = default;
  };

  using Variant = std::variant<MissingField, InvalidEnum, EmptyFrameId, Unspecified,
                               DimensionMismatch, NestedComposite, DuplicatePart, UnknownPart,
                               MissingPart, OpaqueNotExecutable, NoopNotExecutable, InvalidValue>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  TypesError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  // Shorthands. Static texts must outlive the error (pass string literals).
  static TypesError missing_field(std::string_view field) { return MissingField{field}; }
  static TypesError invalid_enum(std::int32_t value, std::string_view name) {
    return InvalidEnum{value, name};
  }
  static TypesError empty_frame_id() { return EmptyFrameId{}; }
  static TypesError unspecified(std::string_view field) { return Unspecified{field}; }
  static TypesError dimension_mismatch(std::size_t expected, std::size_t got) {
    return DimensionMismatch{expected, got};
  }
  static TypesError nested_composite(std::string_view part) {
    return NestedComposite{std::string(part)};
  }
  static TypesError duplicate_part(std::string_view part) { return DuplicatePart{std::string(part)}; }
  static TypesError unknown_part(std::string_view part) { return UnknownPart{std::string(part)}; }
  static TypesError missing_part(std::string_view part) { return MissingPart{std::string(part)}; }
  static TypesError opaque_not_executable() { return OpaqueNotExecutable{}; }
  static TypesError noop_not_executable() { return NoopNotExecutable{}; }
  static TypesError invalid_value(std::string_view field, std::string_view reason) {
    return InvalidValue{field, reason};
  }

  // The display text, e.g. "invalid enum value 9 for rotation_encoding".
  std::string message() const;

  bool operator==(const TypesError&) const = default;

 private:
  friend class ErrorValue<TypesError>;

  Variant v_;
};

// Writes message().
std::ostream& operator<<(std::ostream& os, const TypesError& e);

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_ERROR_H_
