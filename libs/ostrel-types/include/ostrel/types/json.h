// The canonical proto3 JSON mapping of every ostrel.v0 message, resolved
// through the embedded descriptor pool (descriptor_pool.h).
//
// Reading is strict JSON (RFC 8259) with a nesting limit of 128: no comments,
// no trailing commas, no NaN or Infinity literals, no raw control characters
// in strings, valid UTF-8 and valid \u escapes, and nothing but whitespace
// after the value. Unknown member names are skipped (the schema only ever
// grows), but their values must still be well-formed JSON. Every JSON error
// names the line and column (1-based; the column counts bytes) where it was
// found. Input of any size or shape is handled in linear time and bounded
// stack depth; malformed input is an error value, never a crash.
//
// Writing is compact: lowerCamelCase names, enums by name, 64-bit integers as
// strings, fields at their default omitted, present optional fields written.
//
// Thread safety: every function may be called from any thread at the same
// time; the pool and the dynamic-message prototypes are shared read-only.
#ifndef OSTREL_TYPES_JSON_H_
#define OSTREL_TYPES_JSON_H_

#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace ostrel::types {

// Why a mapping failed. The recording library wraps it into its own error
// type; message() is already that type's display text for these three cases.
class MappingError {
 public:
  enum class Kind {
    Json,                // the JSON reader or writer failed; detail describes it
    DescriptorNotFound,  // detail is the message full name asked for
    Transcode,           // the protobuf codec failed; detail describes it
  };

  static MappingError json(std::string description) { return {Kind::Json, std::move(description)}; }
  static MappingError descriptor_not_found(std::string full_name) {
    return {Kind::DescriptorNotFound, std::move(full_name)};
  }
  static MappingError transcode(std::string description) {
    return {Kind::Transcode, std::move(description)};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "json: {}", "message type {:?} not found in the embedded descriptor set"
  // or "proto transcode: {}".
  std::string message() const;

  bool operator==(const MappingError&) const = default;

 private:
  MappingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// The descriptor of `full_name` (e.g. "ostrel.v0.RobotDescription") in the
// embedded pool. The pointer lives for the whole process.
std::expected<const google::protobuf::Descriptor*, MappingError> message_descriptor(
    std::string_view full_name);

// Writes `message` as canonical proto3 JSON of the type `full_name`. The
// message is re-read through its binary form, so `message` may be a generated
// type or a dynamic one, as long as its wire form is that of `full_name`.
std::expected<std::string, MappingError> message_to_json(std::string_view full_name,
                                                         const google::protobuf::Message& message);

// Reads `text` as the JSON of `full_name` and replaces the contents of `out`
// with it (through the binary form, so `out` is typically the generated type).
// Fields of unknown names are gone for good after the transcode. On a JSON
// error `out` is untouched; on a transcode error it is cleared.
std::expected<void, MappingError> message_from_json(std::string_view full_name, std::string_view text,
                                                    google::protobuf::Message& out);

// The strict reader alone: maps `text` onto `out` through reflection, for a
// message of any pool, without transcoding. Like a merge: fields the text
// does not mention keep their values, repeated fields are appended to.
// On failure `out` may hold part of the text. message_from_json is this on a dynamic
// message of the embedded pool, then the transcode.
std::expected<void, MappingError> read_json(std::string_view text, google::protobuf::Message& out);

// The same, for a generated type T whose full name is its own.
template <typename T>
std::expected<T, MappingError> message_from_json(std::string_view text) {
  T out;
  if (auto r = message_from_json(T::descriptor()->full_name(), text, out); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_JSON_H_
