// The camera uplink on a 640 x 480 RGB frame.
//
//   uplink_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// BM_FrameCopy: one copy of the frame's bytes into a shared buffer, which is
// what the caller does once to hand a frame over (Python's bytes() of the
// array costs the same copy). BM_FrameCopyRetained: the same copy while the
// last five copies stay alive, as queued frames do (fresh, cold buffers
// every time). BM_PublishFrame: that copy plus
// Session::publish_frame on a built session whose media plane discards
// frames, with the uplink thread running; the caller's cost, to be compared
// with BM_FrameCopy in the same run (target: at most 1.5x). The session has
// no rate limit, so every frame is admitted and queued.
// BM_PublishShared: publish_frame alone, of a buffer that is already shared.
// BM_StillEncode: one still as the uplink thread makes it: take the
// candidate, JPEG-encode it at quality 80 and build the FrameStill.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ostrel/media/encode.h"
#include "ostrel/runtime/builder.h"
#include "ostrel/runtime/camera_uplink.h"
#include "ostrel/v0/services.pb.h"

namespace ostrel::runtime {
namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

std::vector<std::uint8_t> camera_frame() {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> noise(-6, 6);
  auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* px = &rgb[(std::size_t{y} * kWidth + x) * 3];
      const int dx = static_cast<int>(x) - 320, dy = static_cast<int>(y) - 260;
      const bool object = dx * dx + dy * dy < 90 * 90;
      px[0] = clamp((object ? 200 : static_cast<int>(x * 160 / kWidth) + 40) + noise(rng));
      px[1] = clamp((object ? 60 : static_cast<int>(y * 120 / kHeight) + 70) + noise(rng));
      px[2] = clamp((object ? 50 : 150 - static_cast<int>(y * 80 / kHeight)) + noise(rng));
    }
  }
  return rgb;
}

// A media plane that takes every frame and keeps none.
class DiscardingPlane final : public media::MediaPlane {
 public:
  std::expected<std::string, media::MediaError> publish_track(std::string_view name) override {
    return std::string(name);
  }
  std::expected<void, media::MediaError> push_frame(std::string_view, media::EncodedFrame) override { return {}; }
  std::expected<media::DataRx, media::MediaError> open_data_rx(media::DataTopic) override {
    return media::DataRx(ingest::make_channel<media::Payload>().second);
  }
  std::expected<media::DataTx, media::MediaError> open_data_tx(media::DataTopic) override {
    return media::DataTx(ingest::make_channel<media::Payload>().first);
  }
};

// No-op verbs, so that a session with a media plane builds.
class NoHold final : public UnitVerb {
 public:
  VerbResult call() override { return {}; }
};

Session camera_session() {
  v0::RobotDescription robot;
  robot.set_name("arm");
  v0::ActionSpace* space = robot.mutable_action_space();
  for (const char* name : {"j0", "j1"}) space->mutable_joint_position()->add_joints()->set_name(name);
  space->set_rate_hz(100);
  v0::CameraDescription* camera = robot.add_cameras();
  camera->set_name("wrist");
  camera->set_width(kWidth);
  camera->set_height(kHeight);
  camera->set_fps(30);
  SessionBuilder builder("bench");
  ControlRegistry control;
  control.hold = std::make_shared<NoHold>();
  builder.robot(robot).control(std::move(control)).media(std::make_shared<DiscardingPlane>());
  auto session = std::move(builder).build();
  if (!session) std::abort();
  return std::move(*session);
}

void BM_FrameCopy(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = camera_frame();
  for (auto _ : state) {
    media::SharedBytes copy = media::SharedBytes::copy_of(frame);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FrameCopyRetained(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = camera_frame();
  std::vector<media::SharedBytes> ring(5);
  std::size_t i = 0;
  for (auto _ : state) {
    ring[i++ % ring.size()] = media::SharedBytes::copy_of(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameCopyRetained)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PublishFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = camera_frame();
  Session session = camera_session();
  for (auto _ : state) {
    auto published = session.publish_frame("wrist", RgbFrame{media::SharedBytes::copy_of(frame), kWidth, kHeight});
    benchmark::DoNotOptimize(published);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  session.shutdown();
}
BENCHMARK(BM_PublishFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PublishShared(benchmark::State& state) {
  const media::SharedBytes frame = media::SharedBytes::copy_of(camera_frame());
  Session session = camera_session();
  for (auto _ : state) {
    auto published = session.publish_frame("wrist", RgbFrame{frame, kWidth, kHeight});
    benchmark::DoNotOptimize(published);
  }
  session.shutdown();
}
BENCHMARK(BM_PublishShared)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StillEncode(benchmark::State& state) {
  const media::SharedBytes frame = media::SharedBytes::copy_of(camera_frame());
  CameraUplink uplink("wrist", 0, 1e9, /*media=*/false);
  media::JpegEncoder encoder(kWidth, kHeight, CameraUplink::kStillQuality);
  std::int64_t t = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    uplink.admit_and_enqueue(t++, frame, kWidth, kHeight);
    std::optional<QueuedFrame> still = uplink.take_still();
    auto encoded = encoder.encode(static_cast<std::uint64_t>(still->t_ns), still->pixels.span());
    if (!encoded) {
      state.SkipWithError(encoded.error().message().c_str());
      return;
    }
    v0::ObservationUpdate update;
    update.set_t_ns(still->t_ns);
    v0::FrameStill* pb = update.mutable_still();
    pb->set_camera(uplink.name());
    pb->set_frame_seq(still->frame_seq);
    pb->set_encoding(v0::CAMERA_ENCODING_JPEG);
    pb->set_width(still->width);
    pb->set_height(still->height);
    pb->set_data(reinterpret_cast<const char*>(encoded->bytes.data()), encoded->bytes.size());
    bytes = encoded->bytes.size();
    benchmark::DoNotOptimize(update);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  state.counters["stills/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StillEncode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::runtime
BENCHMARK_MAIN();
