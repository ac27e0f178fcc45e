#include "ostrel/media/error.h"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::media {
namespace {

TEST(MediaError, EveryVariantWritesItsFixedText) {
  struct Case {
    MediaError error;
    std::string message;
  };
  const Case cases[] = {
      {MediaError::unknown_track("wrist"), "unknown track \"wrist\""},
      {MediaError::unknown_track("a\"b\n"), "unknown track \"a\\\"b\\n\""},
      {MediaError::topic_not_open("ostrel/v0/teleop/pose"),
       "data topic \"ostrel/v0/teleop/pose\" is not open"},
      {MediaError::payload_decode("truncated"), "payload decode failed: truncated"},
      {MediaError::frame_size(921599, 921600, "RGB8"),
       "frame buffer is 921599 bytes; expected 921600 (RGB8)"},
      {MediaError::frame_size(0, 12884508675u, "RGB8"),
       "frame buffer is 0 bytes; expected 12884508675 (RGB8)"},
      {MediaError::encode("Invalid argument"), "video encode failed: Invalid argument"},
      {MediaError::transport("room closed"), "media transport error: room closed"},
      {MediaError::not_implemented("h264 encoding"), "not yet implemented: h264 encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(MediaError, ComparesByVariantAndArguments) {
  EXPECT_EQ(MediaError::encode("x"), MediaError::encode("x"));
  EXPECT_NE(MediaError::encode("x"), MediaError::transport("x"));
  EXPECT_NE(MediaError::frame_size(1, 2, "RGB8"), MediaError::frame_size(2, 1, "RGB8"));
  ASSERT_NE(MediaError::frame_size(1, 2, "RGB8").get_if<MediaError::FrameSize>(), nullptr);
  EXPECT_TRUE(MediaError::topic_not_open("t").is<MediaError::TopicNotOpen>());
}

}  // namespace
}  // namespace ostrel::media
