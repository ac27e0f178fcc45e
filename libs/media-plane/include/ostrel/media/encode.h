// Frame encoders: one raw camera frame in, one EncodedFrame out.
//
// make_encoder builds an encoder of a requested kind. PassthroughEncoder
// forwards the bytes unchanged (the video track); JpegEncoder compresses
// 8-bit RGB frames (the control plane's stills). H.264 is refused.
//
// Ownership and threads: an encoder belongs to one camera's uplink and is
// used from one thread at a time; it is not thread-safe. It carries nothing
// from one frame to the next, so one encoder serves every frame of a camera.
#ifndef OSTREL_MEDIA_ENCODE_H_
#define OSTREL_MEDIA_ENCODE_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "ostrel/media/error.h"
#include "ostrel/media/interface.h"

namespace ostrel::media {

enum class EncoderKind : std::uint8_t { Passthrough = 0, Jpeg = 1, H264 = 2 };

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  // Encodes one frame. `stamp` is carried unchanged into the result. Each
  // result owns a new buffer; `frame` is not retained.
  virtual std::expected<EncodedFrame, MediaError> encode(std::uint64_t stamp,
                                                         std::span<const std::uint8_t> frame) = 0;

  // Encodes a frame that is already held in a shared buffer. The result may
  // share that buffer instead of owning a new one; by default it does not.
  virtual std::expected<EncodedFrame, MediaError> encode_shared(std::uint64_t stamp, const SharedBytes& frame) {
    return encode(stamp, frame.span());
  }
};

// Forwards the bytes as they are, whatever their length: encode() copies
// them, encode_shared() shares the caller's buffer (the uplink's frames are
// immutable, so a raw video frame costs no copy). Never fails; every frame
// is a keyframe.
class PassthroughEncoder final : public VideoEncoder {
 public:
  std::expected<EncodedFrame, MediaError> encode(std::uint64_t stamp,
                                                 std::span<const std::uint8_t> frame) override;
  std::expected<EncodedFrame, MediaError> encode_shared(std::uint64_t stamp, const SharedBytes& frame) override;
};

// Baseline JPEG of width x height RGB8 pixels (R, G, B per pixel, rows top
// to bottom, no padding) at `quality` on the 1..100 scale. Chroma is
// subsampled 2x2 (4:2:0) below quality 90 and kept in full (4:4:4) from 90
// up. A frame of any other length than width x height x 3 fails with
// FrameSize and nothing is encoded; a codec failure (a zero dimension, a
// quality above 100) fails with Encode. BGR input is not converted.
class JpegEncoder final : public VideoEncoder {
 public:
  JpegEncoder(std::uint16_t width, std::uint16_t height, std::uint8_t quality);
  ~JpegEncoder() override;
  JpegEncoder(JpegEncoder&&) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) noexcept;

  std::expected<EncodedFrame, MediaError> encode(std::uint64_t stamp,
                                                 std::span<const std::uint8_t> frame) override;

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  std::uint8_t quality() const { return quality_; }

 private:
  // The codec handle and its output scratch, made on the first encode and
  // reused; neither carries anything between frames.
  struct Codec;

  std::uint16_t width_;
  std::uint16_t height_;
  std::uint8_t quality_;
  std::unique_ptr<Codec> codec_;
};

// An encoder of `kind`: Passthrough ignores quality, width and height; Jpeg
// uses all three; H264 fails with NotImplemented and creates nothing.
// Callers clamp width and height to 65535.
std::expected<std::unique_ptr<VideoEncoder>, MediaError> make_encoder(EncoderKind kind,
                                                                      std::uint8_t quality,
                                                                      std::uint16_t width,
                                                                      std::uint16_t height);

}  // namespace ostrel::media

#endif  // OSTREL_MEDIA_ENCODE_H_
