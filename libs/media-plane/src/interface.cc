#include "ostrel/media/interface.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include <google/protobuf/message_lite.h>

namespace ostrel::media {

std::string_view topic_name(DataTopic topic) {
  switch (topic) {
    case DataTopic::TeleopPose:
      return "ostrel/v0/teleop/pose";
    case DataTopic::TeleopClutch:
      return "ostrel/v0/teleop/clutch";
    case DataTopic::TeleopMark:
      return "ostrel/v0/teleop/mark";
    case DataTopic::Telemetry:
      return "ostrel/v0/telemetry";
  }
  return "";
}

std::expected<void, MediaError> decode_payload(std::string_view payload,
                                               google::protobuf::MessageLite& out) {
  // The protobuf codec reports only success or failure, so the detail names
  // what was being decoded.
  const bool fits = payload.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (!fits || !out.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return std::unexpected(MediaError::payload_decode(
        std::to_string(payload.size()) + " bytes are not a valid " + out.GetTypeName() + " message"));
  }
  return {};
}

std::optional<Payload> DataRx::try_recv() {
  auto payload = rx_.try_recv();
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

}  // namespace ostrel::media
