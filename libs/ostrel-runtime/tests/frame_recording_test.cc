// Camera frames recorded into the episode files: admission on the
// publisher's side, the hand-over to the reducer, the uplink thread's
// encoding, and whole sessions read back from their MCAP files.
#include "ostrel/runtime/frame_recording.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcap_read.h"
#include "ostrel/runtime/camera_uplink.h"
#include "ostrel/sidecar/mcaprec.h"
#include "session_fixtures.h"

namespace ostrel::runtime::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMs = 1'000'000;

// Builds a shared buffer of `size` bytes, all equal to `fill`. Three bytes make a valid 1x1 RGB
// frame, and other sizes are used to provoke the encoder's or the session's size checks.
media::SharedBytes pixels(std::size_t size, std::uint8_t fill = 7) {
  return media::SharedBytes::copy_of(std::vector<std::uint8_t>(size, fill));
}

// A recording with the single camera "wrist". The `frame_id` given here is what `frame_id()`
// returns and what the encoded images carry.
std::shared_ptr<FrameRecording> one_camera(std::string frame_id = "") {
  return std::make_shared<FrameRecording>(std::vector<FrameRecording::Camera>{{"wrist", std::move(frame_id)}});
}

// Drains the recorder with `take` until it returns nothing, and keeps the stamps in the order they
// were taken.
std::vector<std::int64_t> taken_times(CameraRecorder& recorder) {
  std::vector<std::int64_t> out;
  while (auto taken = recorder.take()) out.push_back(taken->t_ns);
  return out;
}

// The chroma subsampling of a JPEG, read by TurboJPEG.
int subsampling(const std::string& jpeg) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, sub = -1, colorspace = 0;
  // The return value is not checked, so the caller sees whatever `sub` holds afterwards. The tests
  // compare it against `TJSAMP_420` or `TJSAMP_444`.
  tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &width, &height,
                      &sub, &colorspace);
  // The handle is destroyed before returning, so each call frees its own decompressor.
  tjDestroy(handle);
  return sub;
}

TEST(CameraRecorderTest, AdmitsFramesOnAGridOfTheRate) {
  struct Case {
    const char* name;
    double fps;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> admitted;
  };
  // `third(k)` is the k-th frame of a 30 Hz camera in nanoseconds, truncated. For example,
  // third(3) = 99,999,999 falls just short of the 100 ms grid point, yet it is still admitted as
  // that point.
  const auto third = [](int k) { return std::int64_t{k} * 33'333'333; };  // 30 Hz
  const Case cases[] = {
      // Stamps a little early or late still land on their grid point: a rule
      // of "one interval since the last frame" would keep only every other one.
      {"a camera at the recorded rate keeps every frame despite jitter", 10,
       {0, 100'100'000, 199'900'000, 300'200'000, 399'800'000},
       {0, 100'100'000, 199'900'000, 300'200'000, 399'800'000}},
      {"a faster camera is thinned to the rate", 10,
       {third(0), third(1), third(2), third(3), third(4), third(5), third(6), third(7), third(8), third(9), third(10)},
       {third(0), third(3), third(6), third(9)}},
      // 15 Hz into 10: every frame that reaches its grid point, 10 a second on average.
      {"a camera a little faster keeps the rate on average", 10,
       {0, 66'666'667, 133'333'333, 200'000'000, 266'666'667, 333'333'333, 400'000'000},
       {0, 133'333'333, 200'000'000, 333'333'333, 400'000'000}},
      {"a gap restarts the grid at the next frame", 10,
       {0, 100 * kMs, 450 * kMs, 480 * kMs, 550 * kMs},
       {0, 100 * kMs, 450 * kMs, 550 * kMs}},
      {"off", 0, {0, 100 * kMs}, {}},
  };
  // Each case gets a fresh recording, so no grid carries over between cases. `open()` comes first
  // because frames are admitted only while an episode file is open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = one_camera();
    frames->open();
    CameraRecorder& recorder = *frames->cameras()[0];
    recorder.configure({.fps = c.fps, .quality = 80});
    // `recording()` follows the rate: true for any fps above 0, false for 0. The "off" case
    // therefore admits nothing.
    EXPECT_EQ(recorder.recording(), c.fps > 0);
    std::vector<std::int64_t> admitted;
    for (std::int64_t t : c.times) {
      // Draining after every offer keeps the queue from overflowing. Only the grid then decides
      // what is admitted, which is why `take_dropped` stays 0.
      recorder.offer(t, pixels(3), 1, 1);
      for (std::int64_t taken : taken_times(recorder)) admitted.push_back(taken);
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(recorder.take_dropped(), 0u);
  }
}

// Frames belong to the episode whose file is open when they are taken;
// between files nothing is admitted, and nothing counts as dropped.
TEST(CameraRecorderTest, AdmitsOnlyWhileAnEpisodeFileIsOpen) {
  auto frames = one_camera();
  CameraRecorder& recorder = *frames->cameras()[0];
  recorder.configure({.fps = 1000, .quality = 80});

  // No file is open yet, so the offer is neither queued nor counted as in flight.
  recorder.offer(0, pixels(3), 1, 1);
  EXPECT_FALSE(recorder.take().has_value());
  EXPECT_EQ(recorder.in_flight(), 0u);

  // `open` returns the generation that each frame carries. A frame is tagged with the generation
  // of the file open when it was offered.
  const std::uint64_t first = frames->open();
  recorder.offer(10 * kMs, pixels(3), 1, 1);
  frames->close();
  // This offer falls between `close` and the next `open`, so it does not appear among the taken
  // frames.
  recorder.offer(20 * kMs, pixels(3), 1, 1);
  const std::uint64_t second = frames->open();
  recorder.offer(30 * kMs, pixels(3), 1, 1);
  EXPECT_NE(first, second);

  std::vector<std::pair<std::int64_t, std::uint64_t>> taken;
  while (auto t = recorder.take()) taken.emplace_back(t->t_ns, t->generation);
  EXPECT_EQ(taken, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{10 * kMs, first}, {30 * kMs, second}}));
  // A taken frame stays in flight until it is delivered or dropped.
  EXPECT_EQ(recorder.in_flight(), 2u) << "taken, but neither written nor dropped yet";
  EXPECT_EQ(recorder.take_dropped(), 0u);
}

TEST(CameraRecorderTest, EveryLostFrameIsCountedOnce) {
  auto frames = one_camera("wrist_optical");
  frames->open();
  CameraRecorder& recorder = *frames->cameras()[0];
  recorder.configure({.fps = 1000, .quality = 80});

  // A full queue pushes out its oldest frames.
  for (int i = 0; i < 6; ++i) recorder.offer(i * 10 * kMs, pixels(3), 1, 1);
  // At 1000 fps, offers 10 ms apart all pass the grid, so only the queue depth limits them. Six
  // offers leave two pushed out and `kQueueDepth` still queued.
  EXPECT_EQ(recorder.take_dropped(), 2u);
  EXPECT_EQ(recorder.in_flight(), CameraRecorder::kQueueDepth);

  // A failed encoding, and a reducer too far behind.
  auto taken = recorder.take();
  ASSERT_TRUE(taken.has_value());
  // The two oldest frames, at 0 and 10 ms, were pushed out, so the first frame taken is the third
  // one offered.
  EXPECT_EQ(taken->t_ns, 20 * kMs);
  // `drop_taken` counts the taken frame as dropped. Together with the refused delivery below, this
  // makes the 2 that `take_dropped` reports next. That count excludes the earlier 2, because the
  // earlier call already returned them.
  recorder.drop_taken();
  // Deliveries fill the reducer's backlog up to `kMaxBacklog`. The one after that is refused and
  // counted as dropped.
  for (std::size_t i = 0; i < FrameRecording::kMaxBacklog; ++i) {
    ASSERT_TRUE(recorder.deliver(RecordedFrame{.generation = 1, .camera = "wrist"})) << i;
  }
  EXPECT_FALSE(recorder.deliver(RecordedFrame{.generation = 1, .camera = "wrist"}));
  EXPECT_EQ(recorder.take_dropped(), 2u);
  // The reducer taking one frame frees a single slot, so the next delivery fits again.
  ASSERT_TRUE(frames->try_take().has_value());
  EXPECT_TRUE(recorder.deliver(RecordedFrame{.generation = 1, .camera = "wrist"})) << "room again";

  // The uplink thread ending drops what is still queued.
  recorder.drop_queued();
  // Six were offered, two were pushed out and one was taken, leaving three queued. `drop_queued`
  // counts each of them.
  EXPECT_EQ(recorder.take_dropped(), 3u);
  EXPECT_FALSE(recorder.take().has_value());
  EXPECT_EQ(recorder.frame_id(), "wrist_optical");
}

TEST(FrameRecordingTest, SettleWaitsForFramesInFlightAndGivesUpWhenNobodyEncodes) {
  auto frames = one_camera();
  frames->open();
  CameraRecorder& recorder = *frames->cameras()[0];
  recorder.configure({.fps = 10, .quality = 80});
  // With nothing in flight, `settle` succeeds at once, even with a zero timeout.
  EXPECT_TRUE(frames->settle(0ms)) << "nothing in flight";

  // This frame is offered while the file is open, so it stays in flight after `close`. That keeps
  // the 5 ms settle false.
  recorder.offer(0, pixels(3), 1, 1);
  frames->close();
  EXPECT_FALSE(frames->settle(5ms));
  // Delivered on another thread while the reducer waits.
  std::thread encoder([&] {
    std::this_thread::sleep_for(20ms);
    auto taken = recorder.take();
    recorder.deliver(RecordedFrame{.generation = taken->generation, .camera = "wrist"});
  });
  // `settle` returns as soon as the other thread's delivery lands, about 20 ms in, well within its
  // 10 s limit.
  EXPECT_TRUE(frames->settle(10s));
  encoder.join();
  EXPECT_TRUE(frames->try_take().has_value());

  frames->open();
  recorder.offer(200 * kMs, pixels(3), 1, 1);
  // After `encoder_gone`, a frame still in flight makes `settle` return false without waiting out
  // the timeout. The elapsed-time check below verifies this.
  frames->encoder_gone();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(frames->settle(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no waiting for an encoder that has gone";
}

TEST(FrameRecordingTest, SettingsAreChecked) {
  struct Case {
    double fps;
    std::int64_t quality;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {10, 80, ""},
      {0, 1, ""},
      {1e9, 100, ""},
      {-1, 80, "record_camera(\"wrist\"): fps must be 0 (stop) or a rate above 0 and at most 1e9; got -1"},
      {std::nan(""), 80, "record_camera(\"wrist\"): fps must be 0 (stop) or a rate above 0 and at most 1e9; got nan"},
      {2e9, 80, "record_camera(\"wrist\"): fps must be 0 (stop) or a rate above 0 and at most 1e9; got 2e+09"},
      {10, 0, "record_camera(\"wrist\"): quality must be 1 to 100; got 0"},
      {10, 101, "record_camera(\"wrist\"): quality must be 1 to 100; got 101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::optional<RuntimeError> error = check_record_settings("wrist", {.fps = c.fps, .quality = c.quality});
    // An accepted setting yields no error, and it is compared as an empty message.
    EXPECT_EQ(error ? error->message() : "", c.error);
  }
}

TEST(MediaUplinkRecordTest, EncodesQueuedFramesAsCompressedImages) {
  auto frames = one_camera("wrist_optical");
  auto mirror = std::make_shared<Mirror>();
  // The uplink has no media plane and only feeds the recorder of "wrist", which it shares with
  // `frames`.
  auto wrist = std::make_shared<CameraUplink>("wrist", 0, 0, /*media=*/false,
                                              FrameRecording::recorder(frames, "wrist"));
  MediaUplink uplink({.cameras = {wrist}, .mirror = mirror, .media = nullptr, .client = nullptr, .frames = frames});
  const std::uint64_t generation = frames->open();

  // Until a rate above 0 is configured, the uplink has no reason to take frames.
  EXPECT_FALSE(wrist->takes_frames()) << "not recorded yet";
  wrist->recorder()->configure({.fps = 1000, .quality = 80});
  EXPECT_TRUE(wrist->takes_frames());
  // 16x8 RGB is 384 bytes, which matches the size given, so the encoder accepts the frame.
  wrist->admit_and_enqueue(1'500'000'123, pixels(16 * 8 * 3, 90), 16, 8);
  // The quality changes between the two frames. Each frame keeps the quality that was set when it
  // was admitted, so 80 encodes as 4:2:0 and 95 as 4:4:4 below.
  wrist->recorder()->configure({.fps = 1000, .quality = 95});
  wrist->admit_and_enqueue(1'600'000'000, pixels(16 * 8 * 3, 90), 16, 8);
  // Each pass encodes one queued frame and returns true. The third pass finds the queue empty and
  // returns false.
  EXPECT_EQ(uplink.pass(), std::optional<bool>(true));
  EXPECT_EQ(uplink.pass(), std::optional<bool>(true));
  EXPECT_EQ(uplink.pass(), std::optional<bool>(false));

  std::vector<RecordedFrame> out;
  while (auto frame = frames->try_take()) out.push_back(std::move(*frame));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].generation, generation);
  EXPECT_EQ(out[0].camera, "wrist");
  EXPECT_EQ(out[0].t_ns, 1'500'000'123);
  const foxglove::CompressedImage& image = out[0].image;
  // The stamp 1,500,000,123 ns splits into 1 s and 500,000,123 ns.
  EXPECT_EQ(image.timestamp().seconds(), 1);
  EXPECT_EQ(image.timestamp().nanos(), 500'000'123);
  EXPECT_EQ(image.frame_id(), "wrist_optical");
  EXPECT_EQ(image.format(), "jpeg");
  // Each frame at the quality set when it was taken.
  EXPECT_EQ(subsampling(image.data()), TJSAMP_420);
  EXPECT_EQ(subsampling(out[1].image.data()), TJSAMP_444);
  // Both frames were delivered, so nothing is left in flight.
  EXPECT_EQ(wrist->recorder()->in_flight(), 0u);

  // A frame the encoder refuses (too few bytes) is dropped and counted.
  wrist->admit_and_enqueue(1'700'000'000, pixels(5), 16, 8);
  EXPECT_EQ(uplink.pass(), std::optional<bool>(true));
  EXPECT_FALSE(frames->try_take().has_value());
  EXPECT_EQ(wrist->recorder()->take_dropped(), 1u);
}

TEST(CompressedImageTest, TimestampSplitsSessionTime) {
  const std::uint8_t jpeg[] = {0xff, 0xd8};
  struct Case {
    std::int64_t t_ns;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // The split floors toward negative infinity, so nanos stays in 0..999,999,999. For example, -1
  // ns becomes -1 s plus 999,999,999 ns.
  for (const Case& c : {Case{0, 0, 0}, Case{2'000'000'001, 2, 1}, Case{-1, -1, 999'999'999}}) {
    SCOPED_TRACE(c.t_ns);
    const foxglove::CompressedImage image = compressed_image(c.t_ns, "cam", jpeg);
    EXPECT_EQ(image.timestamp().seconds(), c.seconds);
    EXPECT_EQ(image.timestamp().nanos(), c.nanos);
  }
}

TEST(FrameCountsTest, StateTheRateOnlyWhileRecording) {
  struct Case {
    std::uint64_t recorded, dropped;
    double fps;
    const char* json;
  };
  // The fps field appears only when fps is above 0. At 0 the JSON holds just the two counts.
  for (const Case& c : {Case{3, 1, 10, R"({"recorded":3,"dropped":1,"fps":10})"},
                        Case{1, 0, 12.5, R"({"recorded":1,"dropped":0,"fps":12.5})"},
                        Case{0, 2, 0, R"({"recorded":0,"dropped":2})"}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(frame_counts(c.recorded, c.dropped, c.fps), c.json);
  }
}

// A built session: frames go to the file of the episode open when they are
// taken, none between episodes; each file counts its camera's frames.
TEST(RecordCameraSessionTest, FramesReachTheFileOfTheirEpisode) {
  TempDir tmp;
  v0::RobotDescription robot = two_joint_robot();
  add_camera(robot, "wrist", 32, 24);
  add_camera(robot, "top", 32, 24);
  const auto before = session_threads();
  auto built = SessionBuilder("proj").robot(robot).recording_dir(tmp.path()).build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  Session session = std::move(*built);
  // Building the session starts no media uplink thread. The count is compared with the one taken
  // before the build.
  EXPECT_EQ(session_threads().count("ostrel-media-up"), before.count("ostrel-media-up"))
      << "no uplink thread before a camera is recorded";

  // Any frame is taken, and dropped, while nothing records the camera.
  ASSERT_TRUE(session.publish_frame("wrist", RgbFrame{pixels(3), 1, 1}).has_value());
  ASSERT_TRUE(session.record_camera("wrist", {.fps = 1000, .quality = 80}).has_value());
  const auto frame = [] { return RgbFrame{pixels(32 * 24 * 3, 100), 32, 24}; };
  // Once "wrist" is recorded, its frames must be 32*24*3 = 2304 bytes. This 3-byte frame is
  // refused as a media error.
  const auto wrong_size = session.publish_frame("wrist", RgbFrame{pixels(3), 1, 1});
  ASSERT_FALSE(wrong_size.has_value()) << "a recorded camera's frames are checked";
  EXPECT_TRUE(wrong_size.error().is<RuntimeError::Media>());
  ASSERT_TRUE(session.publish_frame("wrist", frame()).has_value()) << "between episodes: not recorded";

  std::vector<std::string> ids;
  for (int e = 0; e < 2; ++e) {
    auto episode = session.start_episode_with("pick");
    ASSERT_TRUE(episode.has_value()) << episode.error().message();
    ids.push_back(episode->id().str());
    // Episode e publishes 3+e frames. The 5 ms sleep puts them far apart relative to the 1 ms grid
    // of 1000 fps, so every frame is admitted and each file's count is exact.
    for (int i = 0; i < 3 + e; ++i) {
      ASSERT_TRUE(session.publish_frame("wrist", frame()).has_value());
      ASSERT_TRUE(session.publish_frame("top", frame()).has_value()) << "not recorded";
      std::this_thread::sleep_for(5ms);
    }
    session.terminate_episode(episode->id(), fsm::TerminalOutcome::Success, "");
  }
  // Shutting down first lets every file be finished before it is read back as complete.
  session.shutdown();

  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    const McapFile file = read_mcap(tmp.path() / (ids[e] + ".mcap"));
    ASSERT_TRUE(file.complete);
    const auto images = file.decode<foxglove::CompressedImage>("/ostrel/cameras/wrist");
    EXPECT_EQ(images.size(), static_cast<std::size_t>(3 + e));
    // "top" was never passed to `record_camera`, so its frames never reach any file.
    EXPECT_TRUE(file.decode<foxglove::CompressedImage>("/ostrel/cameras/top").empty());
    for (const auto& image : images) EXPECT_EQ(image.frame_id(), "wrist");
    const std::map<std::string, std::string> counts = {
        {"wrist", "{\"recorded\":" + std::to_string(3 + e) + ",\"dropped\":0,\"fps\":1000}"}};
    // The metadata maps each recorded camera to its counts JSON, with fps stated because the
    // camera was still recording.
    EXPECT_EQ(file.metadata.at(std::string(sidecar::kCameraFramesMetadata)), counts);
  }
}

TEST(RecordCameraSessionTest, RefusesWhatCannotBeRecorded) {
  v0::RobotDescription robot = two_joint_robot();
  add_camera(robot, "wrist", 32, 24);
  TempDir tmp;
  auto recording = SessionBuilder("proj").robot(robot).recording_dir(tmp.path()).build();
  // This session has no `recording_dir`, which is the third refusal case below.
  auto unrecorded = SessionBuilder("proj").robot(robot).build();
  ASSERT_TRUE(recording.has_value() && unrecorded.has_value());
  struct Case {
    const Session* session;
    const char* camera;
    RecordSettings settings;
    const char* error;
  };
  const Case cases[] = {
      {&*recording, "side", {.fps = 10}, "unknown camera \"side\" (not declared in the robot's cameras)"},
      {&*recording, "wrist", {.fps = -5}, "record_camera(\"wrist\"): fps must be 0 (stop) or a rate above 0 and at most 1e9; got -5"},
      {&*unrecorded, "wrist", {.fps = 10},
       "camera \"wrist\" cannot be recorded: this session has no recording_dir, so its episodes have no files to "
       "hold frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto result = c.session->record_camera(c.camera, c.settings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
  recording->shutdown();
  // After shutdown, asking for a rate above 0 fails as shutting down.
  const auto late = recording->record_camera("wrist", {.fps = 10});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is<RuntimeError::ShuttingDown>());
  // Setting fps to 0 is still accepted after shutdown.
  EXPECT_TRUE(recording->record_camera("wrist", {.fps = 0}).has_value()) << "stopping needs no thread";
}

}  // namespace
}  // namespace ostrel::runtime::testing
