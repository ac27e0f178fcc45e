// The ostrel.v0 schema as data: the serialized FileDescriptorSet of the six
// protocol files (descriptors, control, episode, sidecar, services, media, in
// that order, with their comments), and one process-wide pool built from it.
// Apart from it, the set of the camera image message that episode files
// carry (foxglove.CompressedImage, with the timestamp it imports).
//
// Thread safety: both functions may be called from any thread. The pool is
// built once, on first use, and is immutable afterwards.
#ifndef OSTREL_TYPES_DESCRIPTOR_POOL_H_
#define OSTREL_TYPES_DESCRIPTOR_POOL_H_

#include <cstdint>
#include <span>

#include <google/protobuf/descriptor.h>

namespace ostrel::types {

// The embedded bytes, exactly as protoc wrote them. MCAP schemas carry these
// bytes verbatim, so they must never be re-serialized.
std::span<const std::uint8_t> descriptor_set();

// The camera image's set: "foxglove/CompressedImage.proto" after
// "google/protobuf/timestamp.proto", as protoc wrote it. It is not in the
// pool.
std::span<const std::uint8_t> image_descriptor_set();

// Every proto3 JSON conversion goes through this pool. Types are found by full
// name, e.g. "ostrel.v0.RobotDescription".
const google::protobuf::DescriptorPool& descriptor_pool();

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_DESCRIPTOR_POOL_H_
