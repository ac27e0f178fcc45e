// The canonical proto3 JSON form of protocol messages, with the recording
// subsystem's error type: lowerCamelCase names, enums by name, 64-bit
// integers as strings, defaults omitted, present optional fields written,
// compact. Reading accepts JSON and protobuf field names, skips unknown
// members, allows nesting up to 128 and nothing but whitespace after the
// value.
//
// A thin layer over ostrel/types/json.h, which resolves every type through
// the embedded descriptor pool.
//
// Thread safety: every function may be called from any thread.
#ifndef OSTREL_SIDECAR_JSON_H_
#define OSTREL_SIDECAR_JSON_H_

#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "ostrel/sidecar/error.h"
#include "ostrel/types/json.h"
#include "ostrel/v0/sidecar.pb.h"

namespace ostrel::sidecar {

// Json, DescriptorNotFound or Transcode, with the same detail.
SidecarError from_mapping_error(const types::MappingError& e);

// The message type `full_name` in the embedded pool, or DescriptorNotFound.
std::expected<const google::protobuf::Descriptor*, SidecarError> descriptor(
    std::string_view full_name);

std::expected<std::string, SidecarError> message_to_json(std::string_view full_name,
                                                         const google::protobuf::Message& message);

// Replaces the contents of `out` with the message read from `text`.
std::expected<void, SidecarError> message_from_json(std::string_view full_name,
                                                    std::string_view text,
                                                    google::protobuf::Message& out);

// message_to_json for "ostrel.v0.Sidecar".
std::expected<std::string, SidecarError> sidecar_to_json(const v0::Sidecar& sidecar);

}  // namespace ostrel::sidecar

#endif  // OSTREL_SIDECAR_JSON_H_
