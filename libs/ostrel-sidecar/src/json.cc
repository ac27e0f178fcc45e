#include "ostrel/sidecar/json.h"

namespace ostrel::sidecar {

SidecarError from_mapping_error(const types::MappingError& e) {
  switch (e.kind()) {
    case types::MappingError::Kind::DescriptorNotFound:
      return SidecarError::DescriptorNotFound{e.detail()};
    case types::MappingError::Kind::Transcode:
      return SidecarError::Transcode{e.detail()};
    case types::MappingError::Kind::Json:
      break;
  }
  return SidecarError::Json{e.detail()};
}

std::expected<const google::protobuf::Descriptor*, SidecarError> descriptor(
    std::string_view full_name) {
  auto d = types::message_descriptor(full_name);
  if (!d) return std::unexpected(from_mapping_error(d.error()));
  return *d;
}

std::expected<std::string, SidecarError> message_to_json(std::string_view full_name,
                                                         const google::protobuf::Message& message) {
  auto text = types::message_to_json(full_name, message);
  if (!text) return std::unexpected(from_mapping_error(text.error()));
  return std::move(*text);
}

std::expected<void, SidecarError> message_from_json(std::string_view full_name,
                                                    std::string_view text,
                                                    google::protobuf::Message& out) {
  if (auto r = types::message_from_json(full_name, text, out); !r) {
    return std::unexpected(from_mapping_error(r.error()));
  }
  return {};
}

std::expected<std::string, SidecarError> sidecar_to_json(const v0::Sidecar& sidecar) {
  return message_to_json("ostrel.v0.Sidecar", sidecar);
}

}  // namespace ostrel::sidecar
