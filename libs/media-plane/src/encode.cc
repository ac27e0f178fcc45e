#include "ostrel/media/encode.h"

#include <new>
#include <string>

#include <turbojpeg.h>

namespace ostrel::media {

std::expected<EncodedFrame, MediaError> PassthroughEncoder::encode(std::uint64_t stamp,
                                                                   std::span<const std::uint8_t> frame) {
  return EncodedFrame{SharedBytes::copy_of(frame), stamp, true};
}

std::expected<EncodedFrame, MediaError> PassthroughEncoder::encode_shared(std::uint64_t stamp,
                                                                          const SharedBytes& frame) {
  return EncodedFrame{frame, stamp, true};
}

struct JpegEncoder::Codec {
  tjhandle handle = nullptr;
  // Worst-case output size for this encoder's geometry, so the codec never
  // grows the buffer mid-frame; each result is copied out at its exact size.
  // The codec never frees or grows it (NOREALLOC), so it is ours to own.
  std::unique_ptr<unsigned char[]> scratch;
  unsigned long scratch_size = 0;

  ~Codec() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

JpegEncoder::JpegEncoder(std::uint16_t width, std::uint16_t height, std::uint8_t quality)
    : width_(width), height_(height), quality_(quality) {}

JpegEncoder::~JpegEncoder() = default;
JpegEncoder::JpegEncoder(JpegEncoder&&) noexcept = default;
JpegEncoder& JpegEncoder::operator=(JpegEncoder&&) noexcept = default;

std::expected<EncodedFrame, MediaError> JpegEncoder::encode(std::uint64_t stamp,
                                                            std::span<const std::uint8_t> frame) {
  const std::uint64_t expected = std::uint64_t{width_} * height_ * 3;
  if (frame.size() != expected) {
    return std::unexpected(MediaError::frame_size(frame.size(), expected, "RGB8"));
  }
  const int subsampling = quality_ < 90 ? TJSAMP_420 : TJSAMP_444;

  if (!codec_) codec_ = std::make_unique<Codec>();
  if (codec_->handle == nullptr) {
    codec_->handle = tjInitCompress();
    if (codec_->handle == nullptr) return std::unexpected(MediaError::encode(tjGetErrorStr2(nullptr)));
  }
  if (codec_->scratch == nullptr) {
    const unsigned long size = tjBufSize(width_, height_, subsampling);
    if (size == static_cast<unsigned long>(-1)) {
      return std::unexpected(MediaError::encode(tjGetErrorStr2(nullptr)));
    }
    codec_->scratch.reset(new (std::nothrow) unsigned char[size]);
    if (codec_->scratch == nullptr) {
      return std::unexpected(MediaError::encode("cannot allocate a " + std::to_string(size) +
                                                "-byte output buffer"));
    }
    codec_->scratch_size = size;
  }

  unsigned char* out = codec_->scratch.get();
  unsigned long out_size = codec_->scratch_size;
  // Flags 0 apart from NOREALLOC: baseline, standard tables, no restart markers.
  if (tjCompress2(codec_->handle, frame.data(), width_, /*pitch=*/0, height_, TJPF_RGB, &out,
                  &out_size, subsampling, quality_, TJFLAG_NOREALLOC) != 0) {
    return std::unexpected(MediaError::encode(tjGetErrorStr2(codec_->handle)));
  }
  return EncodedFrame{SharedBytes::copy_of({out, out_size}), stamp, true};
}

std::expected<std::unique_ptr<VideoEncoder>, MediaError> make_encoder(EncoderKind kind,
                                                                      std::uint8_t quality,
                                                                      std::uint16_t width,
                                                                      std::uint16_t height) {
  switch (kind) {
    case EncoderKind::Passthrough:
      return std::make_unique<PassthroughEncoder>();
    case EncoderKind::Jpeg:
      return std::make_unique<JpegEncoder>(width, height, quality);
    case EncoderKind::H264:
      return std::unexpected(MediaError::not_implemented(
          "h264 encoding (the production codec integration is deferred; use Jpeg)"));
  }
  return std::unexpected(MediaError::not_implemented(
      "encoder kind " + std::to_string(static_cast<int>(kind))));
}

}  // namespace ostrel::media
