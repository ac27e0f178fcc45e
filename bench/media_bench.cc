// Frame encoders on a 640 x 480 RGB camera frame.
//
//   media_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// BM_JpegStill/80 and /90: one JpegEncoder::encode (the control plane's
// stills use quality 80; 90 is the first quality that keeps full chroma).
// The frame is a smooth scene with seeded noise, so it compresses like a
// camera image rather than like white noise; jpeg_bytes is the output size.
// BM_PassthroughEncode: the video track's encoder, against BM_VectorCopy,
// a plain copy of the same bytes, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ostrel/media/encode.h"

namespace ostrel::media {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

std::vector<std::uint8_t> camera_frame() {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> noise(-6, 6);
  auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* px = &rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      // A few soft edges and gradients, like a tabletop scene.
      const bool object = (x - 320) * (x - 320) + (y - 260) * (y - 260) < 90 * 90;
      px[0] = clamp((object ? 200 : x * 160 / kWidth + 40) + noise(rng));
      px[1] = clamp((object ? 60 : y * 120 / kHeight + 70) + noise(rng));
      px[2] = clamp((object ? 50 : 150 - y * 80 / kHeight) + noise(rng));
    }
  }
  return rgb;
}

void BM_JpegStill(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = camera_frame();
  JpegEncoder encoder(kWidth, kHeight, static_cast<std::uint8_t>(state.range(0)));
  std::size_t bytes = 0;
  std::uint64_t stamp = 0;
  for (auto _ : state) {
    auto out = encoder.encode(stamp++, frame);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    bytes = out->bytes.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JpegStill)->Arg(80)->Arg(90)->Unit(benchmark::kMillisecond);

void BM_PassthroughEncode(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = camera_frame();
  PassthroughEncoder encoder;
  for (auto _ : state) {
    auto out = encoder.encode(0, frame);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_PassthroughEncode)->Unit(benchmark::kMicrosecond);

void BM_VectorCopy(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = camera_frame();
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(frame);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_VectorCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::media

BENCHMARK_MAIN();
