#include "ostrel/types/json.h"

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>

#include "ostrel/types/debug.h"
#include "ostrel/types/descriptor_pool.h"

namespace ostrel::types {

namespace pb = google::protobuf;

std::string MappingError::message() const {
  switch (kind_) {
    case Kind::Json:
      return "json: " + detail_;
    case Kind::DescriptorNotFound:
      return "message type " + debug_quote(detail_) + " not found in the embedded descriptor set";
    case Kind::Transcode:
      return "proto transcode: " + detail_;
  }
  return detail_;
}

namespace {

pb::DynamicMessageFactory& dynamic_factory() {
  // Intentionally never freed, like the pool it serves. GetPrototype is
  // thread-safe.
  static pb::DynamicMessageFactory* const factory = new pb::DynamicMessageFactory(&descriptor_pool());
  return *factory;
}

constexpr char kTypeUrlPrefix[] = "type.googleapis.com";

pb::util::TypeResolver* type_resolver() {
  // Stateless over the immutable pool, so shared by every thread; never freed.
  static pb::util::TypeResolver* const resolver =
      pb::util::NewTypeResolverForDescriptorPool(kTypeUrlPrefix, &descriptor_pool());
  return resolver;
}

std::unique_ptr<pb::Message> new_dynamic(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(dynamic_factory().GetPrototype(d)->New());
}

}  // namespace

std::expected<const pb::Descriptor*, MappingError> message_descriptor(std::string_view full_name) {
  const pb::Descriptor* d = descriptor_pool().FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return std::unexpected(MappingError::descriptor_not_found(std::string(full_name)));
  return d;
}

std::expected<std::string, MappingError> message_to_json(std::string_view full_name, const pb::Message& message) {
  auto d = message_descriptor(full_name);
  if (!d) return std::unexpected(std::move(d.error()));
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return std::unexpected(MappingError::transcode("cannot encode a " + message.GetTypeName()));
  }
  auto dynamic = new_dynamic(*d);
  if (!dynamic->ParseFromString(bytes)) {
    return std::unexpected(MappingError::transcode("cannot decode a " + std::string(full_name) +
                                                   " from the encoded " + message.GetTypeName()));
  }
  // Deterministic bytes put map entries in key order, so equal messages
  // always give the same text; the printer writes the wire order.
  std::string canonical;
  {
    pb::io::StringOutputStream stream(&canonical);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!dynamic->SerializeToCodedStream(&coded)) {
      return std::unexpected(MappingError::transcode("cannot encode the " + std::string(full_name) + " read"));
    }
  }
  std::string out;
  out.reserve(128);
  pb::util::JsonPrintOptions options;  // compact, JSON names, enum names, 64-bit as strings
  const std::string type_url = std::string(kTypeUrlPrefix) + "/" + std::string(full_name);
  if (auto status = pb::util::BinaryToJsonString(type_resolver(), type_url, canonical, &out, options);
      !status.ok()) {
    return std::unexpected(MappingError::json(std::string(status.message())));
  }
  return out;
}

std::expected<void, MappingError> message_from_json(std::string_view full_name, std::string_view text,
                                                    pb::Message& out) {
  auto d = message_descriptor(full_name);
  if (!d) return std::unexpected(std::move(d.error()));
  auto dynamic = new_dynamic(*d);
  if (auto r = read_json(text, *dynamic); !r) return r;
  std::string bytes;
  if (!dynamic->SerializeToString(&bytes)) {
    return std::unexpected(MappingError::transcode("cannot encode the " + std::string(full_name) + " read"));
  }
  out.Clear();
  if (!out.ParseFromString(bytes)) {
    out.Clear();
    return std::unexpected(MappingError::transcode("cannot decode a " + out.GetTypeName() + " from the encoded " +
                                                   std::string(full_name)));
  }
  return {};
}

}  // namespace ostrel::types

