// SidecarError: the one error of the recording subsystem (sidecar builder,
// JSON mapping, sidecar and manifest files, MCAP episode files).
//
// A small value: one alternative per kind of failure, each carrying what it
// wraps. message() writes the fixed display text; the reducer discards these
// errors, the Python layer shows the text of the JSON ones.
//
// Thread safety: an immutable value; copy freely.
#ifndef OSTREL_SIDECAR_ERROR_H_
#define OSTREL_SIDECAR_ERROR_H_

#include <iosfwd>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostrel/types/error_value.h"

namespace ostrel::sidecar {

class SidecarError : public types::ErrorValue<SidecarError> {
 public:
  // "json: {}" — the JSON reader's or writer's own text.
  struct Json {
    std::string detail;
    bool operator==(const Json&) const = default;
  };
  // "message type {:?} not found in the embedded descriptor set"
  struct DescriptorNotFound {
    std::string name;
    bool operator==(const DescriptorNotFound&) const = default;
  };
  // "proto transcode: {}" — the protobuf codec's text.
  struct Transcode {
    std::string detail;
    bool operator==(const Transcode&) const = default;
  };
  // "io: {}" — the operating system's message for the error code.
  struct Io {
    std::error_code code;
    bool operator==(const Io&) const = default;
  };
  // "mcap: {}" — the MCAP writer's text.
  struct Mcap {
    std::string detail;
    bool operator==(const Mcap&) const = default;
  };
  // "invalid sidecar record: {}"
  struct InvalidRecord {
    std::string detail;
    bool operator==(const InvalidRecord&) const = default;
  };
  // "archive ref {:?} cannot be resolved: {}" — no operation produces it yet.
  struct UnresolvedRef {
    std::string ref_id;
    std::string reason;
    bool operator==(const UnresolvedRef&) const = default;
  };

  using Variant =
      std::variant<Json, DescriptorNotFound, Transcode, Io, Mcap, InvalidRecord, UnresolvedRef>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  SidecarError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // Io from the calling thread's errno.
  static SidecarError from_errno();

  std::string message() const;

  bool operator==(const SidecarError&) const = default;

 private:
  friend class types::ErrorValue<SidecarError>;

  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const SidecarError& e);

}  // namespace ostrel::sidecar

#endif  // OSTREL_SIDECAR_ERROR_H_
