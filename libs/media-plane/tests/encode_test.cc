#include "ostrel/media/encode.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace ostrel::media {
namespace {

// A smooth scene with seeded noise: compresses like a camera image, not like
// white noise.
std::vector<std::uint8_t> scene(int width, int height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-8, 8);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      px[0] = clamp(x * 255 / width + noise(rng));
      px[1] = clamp(y * 255 / height + noise(rng));
      px[2] = clamp(128 + noise(rng));
    }
  }
  return rgb;
}

struct Header {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  int colorspace = -1;
};

Header read_header(const SharedBytes& jpeg) {
  Header h;
  tjhandle d = tjInitDecompress();
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &h.width, &h.height, &h.subsampling,
                                &h.colorspace),
            0)
      << tjGetErrorStr2(d);
  tjDestroy(d);
  return h;
}

std::vector<std::uint8_t> decode_rgb(const SharedBytes& jpeg, int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  tjhandle d = tjInitDecompress();
  EXPECT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0), 0)
      << tjGetErrorStr2(d);
  tjDestroy(d);
  return rgb;
}

TEST(MakeEncoder, BuildsTheRequestedKind) {
  auto passthrough = make_encoder(EncoderKind::Passthrough, 0, 0, 0);
  ASSERT_TRUE(passthrough.has_value());
  EXPECT_NE(dynamic_cast<PassthroughEncoder*>(passthrough->get()), nullptr);

  auto jpeg = make_encoder(EncoderKind::Jpeg, 80, 640, 480);
  ASSERT_TRUE(jpeg.has_value());
  auto* j = dynamic_cast<JpegEncoder*>(jpeg->get());
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->width(), 640);
  EXPECT_EQ(j->height(), 480);
  EXPECT_EQ(j->quality(), 80);

  auto h264 = make_encoder(EncoderKind::H264, 80, 640, 480);
  ASSERT_FALSE(h264.has_value());
  EXPECT_TRUE(h264.error().is<MediaError::NotImplemented>());
  EXPECT_EQ(h264.error().message(),
            "not yet implemented: h264 encoding (the production codec integration is deferred; "
            "use Jpeg)");
}

TEST(PassthroughEncoder, ReturnsTheBytesUnchangedInANewBuffer) {
  const std::vector<std::uint8_t> frame = scene(640, 480, 1);
  const std::vector<std::uint8_t> one = {42};
  const std::vector<std::uint8_t> none;
  struct Case {
    const char* what;
    const std::vector<std::uint8_t>* bytes;
    std::uint64_t stamp;
  };
  const Case cases[] = {
      {"empty", &none, 0},
      {"one byte", &one, 1},
      {"640x480 RGB", &frame, UINT64_MAX},
  };
  PassthroughEncoder encoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = encoder.encode(c.stamp, *c.bytes);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::ranges::equal(out->bytes.span(), *c.bytes));
    if (!c.bytes->empty()) {
      EXPECT_NE(out->bytes.data(), c.bytes->data()) << "must copy";
    }
    EXPECT_EQ(out->stamp, c.stamp);
    EXPECT_TRUE(out->keyframe);
  }
}

// A frame already in a shared buffer travels without a copy through the
// passthrough encoder; an encoder that transforms the bytes still owns its
// result.
TEST(VideoEncoder, EncodeSharedSharesOnlyWhenTheBytesPassUnchanged) {
  const SharedBytes frame = SharedBytes::copy_of(scene(64, 48, 3));
  PassthroughEncoder passthrough;
  auto raw = passthrough.encode_shared(9, frame);
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->bytes.shares_buffer_with(frame));
  EXPECT_EQ(raw->stamp, 9u);
  EXPECT_TRUE(raw->keyframe);

  JpegEncoder jpeg(64, 48, 80);
  auto compressed = jpeg.encode_shared(9, frame);
  ASSERT_TRUE(compressed.has_value());
  EXPECT_FALSE(compressed->bytes.shares_buffer_with(frame));
  EXPECT_EQ(compressed->bytes, jpeg.encode(9, frame.span())->bytes);
}

TEST(JpegEncoder, RefusesAFrameOfTheWrongLength) {
  struct Case {
    std::uint16_t width, height;
    std::size_t length;
    const char* message;
  };
  const Case cases[] = {
      {640, 480, 921599, "frame buffer is 921599 bytes; expected 921600 (RGB8)"},
      {640, 480, 921601, "frame buffer is 921601 bytes; expected 921600 (RGB8)"},
      {640, 480, 0, "frame buffer is 0 bytes; expected 921600 (RGB8)"},
      // width x height x 3 overflows 32 bits here; it must not wrap.
      {65535, 65535, 3, "frame buffer is 3 bytes; expected 12884508675 (RGB8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    JpegEncoder encoder(c.width, c.height, 80);
    const std::vector<std::uint8_t> frame(c.length, 7);
    auto out = encoder.encode(5, frame);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is<MediaError::FrameSize>());
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST(JpegEncoder, SubsamplesChromaBelowQuality90Only) {
  struct Case {
    std::uint16_t width, height;
    std::uint8_t quality;
    int subsampling;
  };
  const Case cases[] = {
      {640, 480, 1, TJSAMP_420},  {640, 480, 80, TJSAMP_420}, {640, 480, 89, TJSAMP_420},
      {640, 480, 90, TJSAMP_444}, {640, 480, 100, TJSAMP_444},
      // Odd sizes: partial MCUs at the right and bottom edges.
      {33, 17, 80, TJSAMP_420},   {1, 1, 95, TJSAMP_444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " q" +
                 std::to_string(c.quality));
    JpegEncoder encoder(c.width, c.height, c.quality);
    auto out = encoder.encode(77, scene(c.width, c.height, c.quality));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stamp, 77u);
    EXPECT_TRUE(out->keyframe);
    const Header h = read_header(out->bytes);
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
    EXPECT_EQ(h.subsampling, c.subsampling);
    EXPECT_EQ(h.colorspace, TJCS_YCbCr);
  }
}

// Channel order matters: a BGR mix-up would turn red into blue.
TEST(JpegEncoder, KeepsTheColoursOfRgbInput) {
  struct Case {
    const char* what;
    std::uint8_t r, g, b;
  };
  const Case cases[] = {{"red", 255, 0, 0}, {"green", 0, 255, 0}, {"blue", 0, 0, 255}};
  constexpr int kW = 32, kH = 16;
  JpegEncoder encoder(kW, kH, 90);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> frame;
    for (int i = 0; i < kW * kH; ++i) frame.insert(frame.end(), {c.r, c.g, c.b});
    auto out = encoder.encode(0, frame);
    ASSERT_TRUE(out.has_value()) << out.error();
    const std::vector<std::uint8_t> rgb = decode_rgb(out->bytes, kW, kH);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      ASSERT_LE(std::abs(rgb[i] - c.r), 8) << "pixel " << i / 3;
      ASSERT_LE(std::abs(rgb[i + 1] - c.g), 8) << "pixel " << i / 3;
      ASSERT_LE(std::abs(rgb[i + 2] - c.b), 8) << "pixel " << i / 3;
    }
  }
}

// One encoder serves every frame of a camera: an earlier result must not
// change when the encoder is reused.
TEST(JpegEncoder, EarlierResultsSurviveReuse) {
  JpegEncoder encoder(64, 48, 80);
  auto first = encoder.encode(1, scene(64, 48, 1));
  ASSERT_TRUE(first.has_value());
  const std::vector<std::uint8_t> first_copy(first->bytes.span().begin(), first->bytes.span().end());
  auto second = encoder.encode(2, scene(64, 48, 2));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->bytes.shares_buffer_with(first->bytes));
  EXPECT_TRUE(std::ranges::equal(first->bytes.span(), first_copy));
  EXPECT_NE(first->bytes, second->bytes);
  // Deterministic: the same frame encodes to the same bytes.
  auto again = encoder.encode(1, scene(64, 48, 1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, first->bytes);
}

TEST(JpegEncoder, CodecRefusalsBecomeEncodeErrors) {
  struct Case {
    const char* what;
    std::uint16_t width, height;
    std::uint8_t quality;
  };
  const Case cases[] = {
      {"zero width", 0, 480, 80},
      {"zero height", 640, 0, 80},
      {"quality above 100", 8, 8, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JpegEncoder encoder(c.width, c.height, c.quality);
    const std::vector<std::uint8_t> frame(std::size_t{c.width} * c.height * 3, 0);
    auto out = encoder.encode(0, frame);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is<MediaError::Encode>());
    EXPECT_TRUE(out.error().message().starts_with("video encode failed: ")) << out.error();
    EXPECT_GT(out.error().message().size(), std::string("video encode failed: ").size());
  }
}

}  // namespace
}  // namespace ostrel::media
