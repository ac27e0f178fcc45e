// MediaError: the one error of the media plane (its interface, the loopback
// and the frame encoders).
//
// A small value: one alternative per kind of failure, each carrying its
// arguments. message() writes the fixed display text; callers surface it
// unchanged (the camera uplink logs it, the test hooks raise it, the session
// builder prefixes it with "media plane: ").
//
// UnknownTrack and Transport exist for networked planes; the loopback never
// produces them.
//
// Thread safety: an immutable value; copy freely.
#ifndef OSTREL_MEDIA_ERROR_H_
#define OSTREL_MEDIA_ERROR_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostrel/types/error_value.h"

namespace ostrel::media {

class MediaError : public types::ErrorValue<MediaError> {
 public:
  // "unknown track {:?}"
  struct UnknownTrack {
    std::string track;
    bool operator==(const UnknownTrack&) const = default;
  };
  // "data topic {:?} is not open"
  struct TopicNotOpen {
    std::string topic;
    bool operator==(const TopicNotOpen&) const = default;
  };
  // "payload decode failed: {}"
  struct PayloadDecode {
    std::string detail;
    bool operator==(const PayloadDecode&) const = default;
  };
  // "frame buffer is {} bytes; expected {} ({})"
  struct FrameSize {
    std::uint64_t received;
    std::uint64_t expected;
    std::string_view layout;  // a static text such as "RGB8"
    bool operator==(const FrameSize&) const = default;
  };
  // "video encode failed: {}"
  struct Encode {
    std::string detail;
    bool operator==(const Encode&) const = default;
  };
  // "media transport error: {}"
  struct Transport {
    std::string detail;
    bool operator==(const Transport&) const = default;
  };
  // "not yet implemented: {}"
  struct NotImplemented {
    std::string what;
    bool operator==(const NotImplemented&) const = default;
  };

  using Variant = std::variant<UnknownTrack, TopicNotOpen, PayloadDecode, FrameSize, Encode,
                               Transport, NotImplemented>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  MediaError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  static MediaError unknown_track(std::string_view track) { return UnknownTrack{std::string(track)}; }
  static MediaError topic_not_open(std::string_view topic) { return TopicNotOpen{std::string(topic)}; }
  static MediaError payload_decode(std::string_view detail) {
    return PayloadDecode{std::string(detail)};
  }
  // `layout` must outlive the error (pass a string literal).
  static MediaError frame_size(std::uint64_t received, std::uint64_t expected,
                               std::string_view layout) {
    return FrameSize{received, expected, layout};
  }
  static MediaError encode(std::string_view detail) { return Encode{std::string(detail)}; }
  static MediaError transport(std::string_view detail) { return Transport{std::string(detail)}; }
  static MediaError not_implemented(std::string_view what) {
    return NotImplemented{std::string(what)};
  }

  // The display text, e.g. "frame buffer is 921599 bytes; expected 921600 (RGB8)".
  std::string message() const;

  bool operator==(const MediaError&) const = default;

 private:
  friend class types::ErrorValue<MediaError>;

  Variant v_;
};

// Writes message().
std::ostream& operator<<(std::ostream& os, const MediaError& e);

}  // namespace ostrel::media

#endif  // OSTREL_MEDIA_ERROR_H_
