#include "ostrel/media/error.h"

#include <ostream>

#include "ostrel/types/debug.h"

namespace ostrel::media {
namespace {

struct MessageWriter {
  std::string operator()(const MediaError::UnknownTrack& e) const {
    return "unknown track " + types::debug_quote(e.track);
  }
  std::string operator()(const MediaError::TopicNotOpen& e) const {
    return "data topic " + types::debug_quote(e.topic) + " is not open";
  }
  std::string operator()(const MediaError::PayloadDecode& e) const {
    return "payload decode failed: " + e.detail;
  }
  std::string operator()(const MediaError::FrameSize& e) const {
    return "frame buffer is " + std::to_string(e.received) + " bytes; expected " +
           std::to_string(e.expected) + " (" + std::string(e.layout) + ")";
  }
  std::string operator()(const MediaError::Encode& e) const {
    return "video encode failed: " + e.detail;
  }
  std::string operator()(const MediaError::Transport& e) const {
    return "media transport error: " + e.detail;
  }
  std::string operator()(const MediaError::NotImplemented& e) const {
    return "not yet implemented: " + e.what;
  }
};

}  // namespace

std::string MediaError::message() const { return std::visit(MessageWriter{}, v_); }

std::ostream& operator<<(std::ostream& os, const MediaError& e) { return os << e.message(); }

}  // namespace ostrel::media
