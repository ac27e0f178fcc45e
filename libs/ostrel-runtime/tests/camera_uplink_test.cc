// The camera uplink: admission and queueing on the publisher's side, and the
// uplink thread's video and still passes against the loopback media plane
// and a real control-plane client over the fake transport.
#include "ostrel/runtime/camera_uplink.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/controlplane/client.h"
#include "ostrel/controlplane/flags.h"
#include "ostrel/media/loopback.h"
#include "ostrel/runtime/builder.h"
#include "ostrel/runtime/log.h"
#include "ostrel/testing/fake_transport.h"
#include "ostrel/testing/log_capture.h"
#include "ostrel/v0/services.pb.h"
#include "session_fixtures.h"

namespace ostrel::runtime::testing {
namespace {

using controlplane::ControlPlaneClient;
using controlplane::testing::FakeTransport;
using controlplane::testing::VirtualSleeper;

// One millisecond in the nanosecond units the frame stamps use (t_ns); for example, 100 * kMs is a
// stamp 100 ms after zero.
constexpr std::int64_t kMs = 1'000'000;

// The buffer has `size` bytes, all equal to `fill`. Tests tell frames apart by this byte after
// they pass through the queue or the loopback plane. The size need not match width * height * 3
// unless the bytes are encoded.
media::SharedBytes pixels(std::size_t size, std::uint8_t fill = 7) {
  return media::SharedBytes::copy_of(std::vector<std::uint8_t>(size, fill));
}

// A smooth gradient, so the JPEG encoder has something real to subsample.
media::SharedBytes gradient(std::uint32_t width, std::uint32_t height) {
  // The buffer holds three bytes per pixel, and its size is computed in size_t so the product of
  // the dimensions cannot overflow 32 bits. 640 x 480 gives 921600 bytes, the size the
  // encode-failure test misses by one.
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Row-major RGB: pixel (x, y) starts at byte (y * width + x) * 3.
      std::uint8_t* px = &rgb[(std::size_t{y} * width + x) * 3];
      // Red rises left to right and green top to bottom, both staying below 255 because x < width;
      // for example, x = 320 of 640 gives 127.
      px[0] = static_cast<std::uint8_t>(x * 255 / width);
      px[1] = static_cast<std::uint8_t>(y * 255 / height);
      px[2] = 128;
    }
  }
  return media::SharedBytes::copy_of(rgb);
}

// Takes frames until take_frame comes back empty, keeping their frame_seq in the order the queue
// hands them out.
std::vector<std::uint64_t> drain_seqs(CameraUplink& uplink) {
  std::vector<std::uint64_t> seqs;
  while (auto frame = uplink.take_frame()) seqs.push_back(frame->frame_seq);
  return seqs;
}

// Each frame offered is numbered from 1, whether admitted or refused, so frames_numbered always
// equals the number of stamps. With fps 10 the interval is 100 ms: stamp 0 (seq 1) is admitted, 50
// ms (seq 2) is refused, and 100 ms (seq 3) is admitted, giving {1, 3}.
TEST(CameraUplinkTest, AdmitsAtMostOneFramePerInterval) {
  struct Case {
    const char* name;
    double fps;
    std::vector<std::int64_t> times;
    std::vector<std::uint64_t> admitted;
  };
  // With fps 4 the interval is 250 ms: 0 and 250 ms pass, 499 ms is only 249 ms after the last
  // admission and is refused, and 500 ms passes, so seqs {1, 2, 4}. Fps 0 admits even equal
  // stamps.
  const Case cases[] = {
      {"fps 10: 0, 50 and 100 ms", 10, {0, 50 * kMs, 100 * kMs}, {1, 3}},
      {"exactly one interval apart", 4, {0, 250 * kMs, 499 * kMs, 500 * kMs}, {1, 2, 4}},
      {"no rate limit", 0, {0, 0, 1}, {1, 2, 3}},
      // A publisher that stamped earlier but arrives later is refused.
      {"a stamp before the last admitted", 10, {100 * kMs, 0, 200 * kMs}, {1, 3}},
      // A tiny rate saturates the interval rather than wrapping negative.
      {"a rate beyond the clock's range", 1e-12, {0, INT64_MAX - 1}, {1}},
      {"extreme stamps", 10, {INT64_MIN + 1, INT64_MAX}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are the camera name, the uplink fps, the still fps and whether media is on,
    // matching what the build test reads back through fps(), still_fps() and media().
    CameraUplink uplink("wrist", c.fps, 0, /*media=*/true);
    // The arguments are stamp, pixels, width and height; every frame here is a 1 x 1 frame of
    // three bytes.
    for (std::int64_t t : c.times) uplink.admit_and_enqueue(t, pixels(3), 1, 1);
    EXPECT_EQ(drain_seqs(uplink), c.admitted);
    EXPECT_EQ(uplink.frames_numbered(), c.times.size());
  }
}

// Six frames enter a queue that holds kQueueDepth, and the oldest are pushed out, so the first
// bytes that remain are 2 to 5.
TEST(CameraUplinkTest, QueueKeepsTheNewestFour) {
  CameraUplink uplink("wrist", 0, 0, /*media=*/true);
  // Fps 0 admits all six frames; the fill byte i marks frame i.
  for (int i = 0; i < 6; ++i) uplink.admit_and_enqueue(i, pixels(3, static_cast<std::uint8_t>(i)), 1, 1);
  EXPECT_EQ(uplink.queued(), CameraUplink::kQueueDepth);
  std::vector<std::uint8_t> first_bytes;
  while (auto frame = uplink.take_frame()) first_bytes.push_back(frame->pixels.span()[0]);
  EXPECT_EQ(first_bytes, (std::vector<std::uint8_t>{2, 3, 4, 5}));

  // Without media nothing is queued, though every frame is numbered.
  CameraUplink stills_only("wrist", 0, 2, /*media=*/false);
  stills_only.admit_and_enqueue(0, pixels(3), 1, 1);
  EXPECT_EQ(stills_only.queued(), 0u);
  EXPECT_EQ(stills_only.frames_numbered(), 1u);
}

// Publishers racing on one camera: every frame gets its own number, and one
// frame per interval is admitted whatever the interleaving.
TEST(CameraUplinkTest, ConcurrentPublishersAdmitOnePerInterval) {
  // 4 threads x 50 intervals x 8 stamps makes 1600 frames offered, each of which must get a
  // number.
  constexpr int kThreads = 4;
  constexpr int kIntervals = 50;
  constexpr int kPerInterval = 8;
  // Fps 10 gives a 100 ms interval. Still_fps 2 keeps the still slot busy at the same time.
  CameraUplink uplink("wrist", 10, 2, /*media=*/true);
  std::atomic<std::size_t> admitted{0};
  std::atomic<bool> done{false};
  // The drainer empties the queue while publishers run, so the bounded queue cannot hide a second
  // admission in the same interval by dropping it.
  std::thread drainer([&] {
    // This acquire pairs with the release store after the publishers join.
    while (!done.load(std::memory_order_acquire)) {
      while (uplink.take_frame()) admitted.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kThreads; ++p) {
    publishers.emplace_back([&, p] {
      // Every thread walks the same 50 intervals, each with 8 stamps inside
      // it, so they contend for each admission.
      for (int i = 0; i < kIntervals; ++i) {
        for (int k = 0; k < kPerInterval; ++k) {
          // Interval i starts at i * 100 ms, and thread p takes offsets k * 4 + p ms, so the 32
          // stamps in an interval are all distinct and fall within 0 to 31 ms. For example, i = 2,
          // k = 1, p = 3 gives 207 ms.
          const std::int64_t t = i * 100 * kMs + (k * kThreads + p) * kMs;
          uplink.admit_and_enqueue(t, pixels(3), 1, 1);
        }
      }
    });
  }
  for (std::thread& t : publishers) t.join();
  // The drainer may miss frames admitted after its last look, so the queue is drained once more
  // after it joins.
  done.store(true, std::memory_order_release);
  drainer.join();
  while (uplink.take_frame()) admitted.fetch_add(1, std::memory_order_relaxed);
  // Stamps reach the uplink out of order across threads, so an interval may
  // go without a frame, but none has two.
  EXPECT_LE(admitted.load(), static_cast<std::size_t>(kIntervals));
  // The count must not be zero: at least one frame gets through.
  EXPECT_GE(admitted.load(), 1u);
  EXPECT_EQ(uplink.frames_numbered(), static_cast<std::uint64_t>(kThreads * kIntervals * kPerInterval));
}

// Still spacing is measured on frame stamps, not on the wall clock: with still_fps 2, a still is
// due 500 ms of frame time after the last one.
TEST(CameraUplinkTest, StillsFollowFrameTime) {
  // still_fps 2, a frame every 100 ms, the thread looking after each frame:
  // stills at 0, 500 and 1000 ms.
  CameraUplink uplink("wrist", 0, 2, /*media=*/false);
  // These are the stamps (t_ns) of the stills actually taken.
  std::vector<std::int64_t> taken_at;
  for (int k = 0; k <= 10; ++k) {
    uplink.admit_and_enqueue(k * 100 * kMs, pixels(3), 1, 1);
    // Taking after every frame mimics the uplink thread looking after each publish.
    if (auto still = uplink.take_still()) taken_at.push_back(still->t_ns);
  }
  EXPECT_EQ(taken_at, (std::vector<std::int64_t>{0, 500 * kMs, 1000 * kMs}));

  // The newest candidate wins; frames offered meanwhile are skipped.
  CameraUplink newest("wrist", 0, 2, /*media=*/false);
  for (int k = 0; k < 3; ++k) newest.admit_and_enqueue(k * 400 * kMs, pixels(3), 1, 1);
  auto still = newest.take_still();
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->frame_seq, 3u);
  EXPECT_FALSE(newest.take_still().has_value()) << "the slot is empty once taken";

  // No still rate: no candidate is ever kept.
  CameraUplink none("wrist", 0, 0, /*media=*/true);
  none.admit_and_enqueue(0, pixels(3), 1, 1);
  EXPECT_FALSE(none.take_still().has_value());
}

// A 4 x 2 camera "wrist"; no uplink policy when uplink_fps is absent.
v0::CameraDescription camera(std::optional<double> uplink_fps, v0::CameraEncoding encoding,
                             std::optional<double> still_fps) {
  v0::CameraDescription c;
  c.set_name("wrist");
  c.set_width(4);
  c.set_height(2);
  // An engaged optional, even 0 or negative, writes an uplink policy with that fps and encoding.
  // Only a disengaged optional leaves the stream with no uplink message.
  if (uplink_fps) {
    c.mutable_stream()->mutable_uplink()->set_fps(*uplink_fps);
    c.mutable_stream()->mutable_uplink()->set_encoding(encoding);
  }
  // Still_fps is set only when given, so the cases without it read back 0.
  if (still_fps) c.mutable_stream()->set_still_fps(*still_fps);
  return c;
}

TEST(CameraUplinkTest, BuildReadsTheDeclaration) {
  // This is disengaged, which is different from passing 0: 0 declares a policy whose fps is 0 and
  // which is rejected.
  constexpr std::optional<double> kNoUplink;
  struct Case {
    const char* name;
    v0::CameraDescription camera;
    bool media;
    const char* error;  // null: built
    // When built, fps and still_fps are the values expected to be read back.
    double fps;
    double still_fps;
  };
  // The fps check comes before the codec check. With media off, even an H.264 policy with fps 0
  // builds, and it reads back fps 0. A negative still_fps builds and reads back 0.
  const Case cases[] = {
      {"fps 0", camera(0, v0::CAMERA_ENCODING_RGB8, {}), true,
       "camera \"wrist\" declares an uplink policy with fps 0 (must be > 0)", 0, 0},
      {"negative fps", camera(-1.5, v0::CAMERA_ENCODING_RGB8, {}), true,
       "camera \"wrist\" declares an uplink policy with fps -1.5 (must be > 0)", 0, 0},
      {"H.264 at 30", camera(30, v0::CAMERA_ENCODING_H264, {}), true,
       "camera \"wrist\" declares uplink encoding H264 but that codec integration is not implemented yet — declare "
       "rgb8 (raw passthrough) or jpeg instead",
       0, 0},
      {"H.264 at 0: the fps check first", camera(0, v0::CAMERA_ENCODING_H264, {}), true,
       "camera \"wrist\" declares an uplink policy with fps 0 (must be > 0)", 0, 0},
      {"no media: the uplink policy is not read", camera(0, v0::CAMERA_ENCODING_H264, 2), false, nullptr, 0, 2},
      {"JPEG uplink", camera(15, v0::CAMERA_ENCODING_JPEG, {}), true, nullptr, 15, 0},
      {"no uplink policy", camera(kNoUplink, v0::CAMERA_ENCODING_RGB8, 1), true, nullptr, 0, 1},
      {"negative still_fps", camera(kNoUplink, v0::CAMERA_ENCODING_RGB8, -3), true, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is an expected holding a pointer to the uplink, or an error whose message is
    // compared word for word.
    auto built = build_camera_uplink(c.camera, c.media);
    if (c.error != nullptr) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().message(), c.error);
      continue;
    }
    // On an unexpected failure, the streamed message shows why.
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ((*built)->name(), "wrist");
    EXPECT_EQ((*built)->fps(), c.fps);
    EXPECT_EQ((*built)->still_fps(), c.still_fps);
    EXPECT_EQ((*built)->media(), c.media);
  }
}

// A media plane whose publish_track fails a given number of times first.
class FlakyPlane final : public media::MediaPlane {
 public:
  // The failure counts are the number of initial publish_track and push_frame calls that fail
  // before calls are passed to a loopback plane.
  FlakyPlane(int publish_failures, int push_failures)
      : publish_failures_(publish_failures), push_failures_(push_failures) {
    auto pair = media::LoopbackMedia::create();
    inner_ = pair.plane;
    // The far end is kept so tests can read the frames and tracks the wrapped loopback plane
    // received.
    far_end_.emplace(pair.far_end);
  }
  std::expected<std::string, media::MediaError> publish_track(std::string_view name) override {
    // The post-decrement means a count of 1 fails the first call and lets every later one through.
    // The counter keeps going below zero, but the test stays false.
    if (publish_failures_-- > 0) return std::unexpected(media::MediaError::transport("room closed"));
    return inner_->publish_track(name);
  }
  std::expected<void, media::MediaError> push_frame(std::string_view track, media::EncodedFrame frame) override {
    // This works the same way as publish_track, for pushes.
    if (push_failures_-- > 0) return std::unexpected(media::MediaError::transport("congested"));
    return inner_->push_frame(track, std::move(frame));
  }
  // Data channels pass straight through to the loopback plane.
  std::expected<media::DataRx, media::MediaError> open_data_rx(media::DataTopic topic) override {
    return inner_->open_data_rx(topic);
  }
  std::expected<media::DataTx, media::MediaError> open_data_tx(media::DataTopic topic) override {
    return inner_->open_data_tx(topic);
  }
  const media::LoopbackFarEnd& far_end() const { return *far_end_; }

 private:
  // These are the failures still to be injected, one per call.
  int publish_failures_;
  int push_failures_;
  std::shared_ptr<media::MediaPlane> inner_;
  std::optional<media::LoopbackFarEnd> far_end_;
};

TEST(MediaUplinkTest, FramesReachTheirTrackRawAndInOrder) {
  auto [plane, far_end] = media::LoopbackMedia::create();
  // The Mirror is shared with MediaUplink; set_shutdown on it later makes pass() return nullopt.
  auto mirror = std::make_shared<Mirror>();
  // A JPEG uplink still travels raw on its track.
  auto wrist = *build_camera_uplink(camera(30, v0::CAMERA_ENCODING_JPEG, {}), true);
  auto top = std::make_shared<CameraUplink>("top", 0, 0, true);
  // With no client, only the media path runs.
  MediaUplink uplink({.cameras = {wrist, top}, .mirror = mirror, .media = plane, .client = nullptr});

  // pass() gives false when nothing went out, true when a frame was taken, and nullopt once the
  // mirror is shut down.
  EXPECT_EQ(uplink.pass(), std::optional<bool>(false)) << "nothing queued";
  // A 4 x 2 RGB frame is 24 bytes. At fps 30 both stamps, 100 ms apart, are admitted.
  wrist->admit_and_enqueue(0, pixels(24, 1), 4, 2);
  wrist->admit_and_enqueue(100 * kMs, pixels(24, 2), 4, 2);
  top->admit_and_enqueue(5, pixels(3, 9), 1, 1);
  // The first pass sends wrist's first frame and top's frame, the second sends wrist's second, and
  // the third finds both queues empty. That yields the track order wrist, top, wrist below.
  EXPECT_EQ(uplink.pass(), std::optional<bool>(true));  // one frame per camera per pass
  EXPECT_EQ(uplink.pass(), std::optional<bool>(true));
  EXPECT_EQ(uplink.pass(), std::optional<bool>(false));

  const std::vector<media::LoopbackFrame> frames = far_end.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].track, "wrist");
  EXPECT_EQ(frames[0].frame.bytes, pixels(24, 1));
  // The frame's stamp is carried over as the track stamp.
  EXPECT_EQ(frames[0].frame.stamp, 0u);
  EXPECT_EQ(frames[1].track, "top");
  EXPECT_EQ(frames[1].frame.stamp, 5u);
  EXPECT_EQ(frames[2].track, "wrist");
  EXPECT_EQ(frames[2].frame.bytes, pixels(24, 2));
  EXPECT_EQ(frames[2].frame.stamp, static_cast<std::uint64_t>(100 * kMs));
  EXPECT_EQ(far_end.tracks(), (std::vector<std::string>{"wrist", "top"})) << "each track published once";

  mirror->set_shutdown();
  EXPECT_EQ(uplink.pass(), std::nullopt);
}

TEST(MediaUplinkTest, FailuresDropOnlyTheFrameConcernedWithAWarning) {
  // LogCapture collects the log events emitted during this test.
  LogCapture log;
  // Only the first publish_track fails, and every push succeeds.
  auto plane = std::make_shared<FlakyPlane>(/*publish_failures=*/1, /*push_failures=*/0);
  auto mirror = std::make_shared<Mirror>();
  auto wrist = std::make_shared<CameraUplink>("wrist", 0, 0, true);
  MediaUplink uplink({.cameras = {wrist}, .mirror = mirror, .media = plane, .client = nullptr});

  wrist->admit_and_enqueue(0, pixels(3, 1), 1, 1);
  wrist->admit_and_enqueue(1, pixels(3, 2), 1, 1);
  // The pass still reports true although its frame was dropped, since a frame was taken.
  EXPECT_EQ(uplink.pass(), std::optional<bool>(true));
  EXPECT_EQ(uplink.pass(), std::optional<bool>(true));
  // The first publication failed and took its frame along; the second frame
  // published the track again and went out.
  const auto frames = plane->far_end().frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame.bytes, pixels(3, 2));

  // The same camera and mirror are used here: publishing succeeds and the first push fails.
  auto push_fails = std::make_shared<FlakyPlane>(0, 1);
  MediaUplink second({.cameras = {wrist}, .mirror = mirror, .media = push_fails, .client = nullptr});
  wrist->admit_and_enqueue(2, pixels(3, 3), 1, 1);
  EXPECT_EQ(second.pass(), std::optional<bool>(true));
  EXPECT_TRUE(push_fails->far_end().frames().empty());

  // There is one warning per failure, in the order the failures happened.
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> publish_fields = {
      {"camera", "wrist"}, {"error", "media transport error: room closed"}};
  EXPECT_EQ(events[0].level, LogLevel::Warning);
  EXPECT_EQ(events[0].logger, "ostrel");
  EXPECT_EQ(events[0].message, "publish_track failed; dropping frame");
  EXPECT_EQ(events[0].fields, publish_fields);
  EXPECT_EQ(events[1].message, "push_frame failed; dropping frame");
  // Fields are ordered camera, then error.
  EXPECT_EQ(events[1].fields[1].second, "media transport error: congested");
}

// A registered client over the fake transport whose connection accepted
// `flags`, and the plane's end of it.
struct RegisteredClient {
  VirtualSleeper sleeper;
  // This default initializer uses `sleeper`, so sleeper must stay declared above transport;
  // members initialize in declaration order.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(&sleeper);
  std::shared_ptr<ControlPlaneClient> client;
  std::optional<controlplane::testing::FakeServerEnd> server;

  explicit RegisteredClient(std::vector<std::string_view> flags) {
    // One accepted connection is scripted, so the client's first connect succeeds.
    transport->script({FakeTransport::accept()});
    client = ControlPlaneClient::spawn(transport, controlplane::ClientConfig::create(v0::RegisterRequest{}), &sleeper);
    server = transport->next_connection(kWait);
    EXPECT_TRUE(server.has_value());
    EXPECT_TRUE(server->recv(kWait).has_value());  // the register request
    v0::RegisterResponse registered;
    // The flags become the accepted feature flags of the register response, which is what the
    // client reports as in force.
    for (std::string_view flag : flags) registered.add_accepted_feature_flags(std::string(flag));
    server->to_client->send(registered);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(client->recv_event_timeout(kWait).has_value());  // Connected, Registered
  }

  // This reads one message and expects it to be an ObservationUpdate carrying a still. The tests
  // stamp seq n at (n - 1) * 100 ms, which is checked here; for example, seq 4 must carry t_ns 300
  // ms.
  std::optional<v0::FrameStill> next_still(std::chrono::milliseconds timeout) {
    auto msg = server->recv(timeout);
    if (!msg) return std::nullopt;
    const auto* update = std::get_if<v0::ObservationUpdate>(&*msg);
    EXPECT_NE(update, nullptr);
    // It returns nullopt when nothing arrives in time or the update has no still.
    if (update == nullptr || !update->has_still()) return std::nullopt;
    EXPECT_EQ(update->t_ns(), static_cast<std::int64_t>(update->still().frame_seq() - 1) * 100 * kMs);
    return update->still();
  }
};

struct JpegHeader {
  // A subsampling of -1 shows the header was never read.
  int width = 0, height = 0, subsampling = -1;
};
// Only the header is decompressed, and a zero return from turbojpeg means it parsed.
JpegHeader read_jpeg_header(const std::string& jpeg) {
  JpegHeader h;
  int colorspace = 0;
  tjhandle d = tjInitDecompress();
  EXPECT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &h.width,
                                &h.height, &h.subsampling, &colorspace),
            0);
  tjDestroy(d);
  return h;
}

TEST(MediaUplinkTest, StillsGoOutOnlyOnceTheControlPlaneAcceptedThem) {
  RegisteredClient plane({controlplane::flags::kObsStills});
  auto mirror = std::make_shared<Mirror>();
  auto wrist = std::make_shared<CameraUplink>("wrist", 0, 2, /*media=*/false);
  MediaUplink uplink({.cameras = {wrist}, .mirror = mirror, .media = nullptr, .client = plane.client});

  // Not accepted yet: candidates keep being replaced and nothing is sent.
  for (int k = 0; k < 3; ++k) {
    // Seqs 1 to 3 are stamped 0, 100 and 200 ms, with 640 x 480 gradients.
    wrist->admit_and_enqueue(k * 100 * kMs, gradient(640, 480), 640, 480);
    // The mirror has not enabled stills, so no still is sent and the pass reports false.
    EXPECT_EQ(uplink.pass(), std::optional<bool>(false));
  }
  EXPECT_FALSE(plane.server->recv(50ms).has_value());

  // Accepted: the newest candidate goes out at once, then one per 500 ms of
  // frame time.
  mirror->set_features(/*stills_enabled=*/true, /*parts_enabled=*/false);
  std::vector<std::uint64_t> sent;
  // Seq 4 at 300 ms is the newest candidate and goes out at once. Seq 9 at 800 ms is the next one
  // 500 ms later, and seq 10 at 900 ms is too soon.
  for (int k = 3; k <= 10; ++k) {
    wrist->admit_and_enqueue(k * 100 * kMs, gradient(640, 480), 640, 480);
    // Only a pass that sent a still has a message waiting at the server.
    if (uplink.pass() == std::optional<bool>(true)) {
      auto still = plane.next_still(kWait);
      ASSERT_TRUE(still.has_value());
      sent.push_back(still->frame_seq());
      EXPECT_EQ(still->camera(), "wrist");
      EXPECT_EQ(still->encoding(), v0::CAMERA_ENCODING_JPEG);
      EXPECT_EQ(still->width(), 640u);
      EXPECT_EQ(still->height(), 480u);
      const JpegHeader h = read_jpeg_header(still->data());
      EXPECT_EQ(h.width, 640);
      EXPECT_EQ(h.height, 480);
      EXPECT_EQ(h.subsampling, TJSAMP_420) << "quality 80 subsamples chroma";
    }
  }
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{4, 9}));  // frame times 300 and 800 ms
}

TEST(MediaUplinkTest, AStillThatDoesNotEncodeIsLostAndCountsAgainstTheRate) {
  LogCapture log;
  RegisteredClient plane({controlplane::flags::kObsStills});
  auto mirror = std::make_shared<Mirror>();
  // Stills are enabled from the start, so the first candidate goes out.
  mirror->set_features(true, false);
  auto wrist = std::make_shared<CameraUplink>("wrist", 0, 2, /*media=*/false);
  MediaUplink uplink({.cameras = {wrist}, .mirror = mirror, .media = nullptr, .client = plane.client});

  // The still encoder takes its size from the first candidate: 640 x 480.
  wrist->admit_and_enqueue(0, gradient(640, 480), 640, 480);
  EXPECT_EQ(uplink.pass(), std::optional<bool>(true));
  ASSERT_TRUE(plane.next_still(kWait).has_value());
  // This buffer is one byte short of 640 * 480 * 3 = 921600. The still is due, 500 ms after the
  // last, so the pass takes it and reports true even though encoding then fails.
  wrist->admit_and_enqueue(500 * kMs, pixels(921599), 640, 480);
  EXPECT_EQ(uplink.pass(), std::optional<bool>(true));
  // The failed still used up its slot: a good frame 100 ms later waits.
  wrist->admit_and_enqueue(600 * kMs, gradient(640, 480), 640, 480);
  EXPECT_EQ(uplink.pass(), std::optional<bool>(false));
  EXPECT_FALSE(plane.server->recv(50ms).has_value());

  const auto events = log.events();
  // Only the encode failure is logged.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "still encode failed; dropping still");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"camera", "wrist"}, {"error", "frame buffer is 921599 bytes; expected 921600 (RGB8)"}};
  EXPECT_EQ(events[0].fields, fields);
}

// A built session with a control-plane transport and a camera declaring
// stills: frames published before the plane accepted "ostrel.v0.obs.stills"
// produce no still; once it is accepted, the newest candidate goes out.
TEST(StillsSessionTest, NoStillBeforeTheControlPlaneAcceptsThem) {
  auto transport = std::make_shared<FakeTransport>();
  transport->script({FakeTransport::accept()});
  v0::RobotDescription robot = two_joint_robot();
  // The camera is declared 640 x 480 with still_fps 2.
  add_camera(robot, "wrist", 640, 480, /*still_fps=*/2);
  SessionBuilder builder("proj");
  builder.robot(robot).transport(transport);
  // Building consumes the builder.
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  Session session = std::move(*built);

  auto server = transport->next_connection(kWait);
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(server->recv(kWait).has_value());  // the register request
  // Connected but not registered: nothing is accepted yet.
  const auto next_still = [&](std::chrono::milliseconds timeout) -> std::optional<v0::ObservationUpdate> {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto msg = server->recv(10ms);
      if (!msg) continue;
      if (const auto* update = std::get_if<v0::ObservationUpdate>(&*msg); update && update->has_still()) {
        return *update;
      }
    }
    return std::nullopt;
  };
  for (int k = 0; k < 3; ++k) {
    // These three frames are offered while stills are not yet accepted.
    ASSERT_TRUE(session.publish_frame("wrist", RgbFrame{gradient(640, 480), 640, 480}).has_value());
  }
  // No still arrives within 100 ms, since the flag has not been accepted.
  EXPECT_FALSE(next_still(100ms).has_value());

  v0::RegisterResponse registered;
  registered.add_accepted_feature_flags(std::string(controlplane::flags::kObsStills));
  // Accepting kObsStills here lets the kept candidate go out.
  server->to_client->send(registered);
  auto still = next_still(kWait);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->still().camera(), "wrist");
  EXPECT_EQ(still->still().frame_seq(), 3u) << "the newest candidate";
  EXPECT_EQ(still->still().encoding(), v0::CAMERA_ENCODING_JPEG);
  EXPECT_EQ(read_jpeg_header(still->still().data()).subsampling, TJSAMP_420);
  // Named by now: it has done work.
  EXPECT_EQ(session_threads().count("ostrel-media-up"), 1u);
  // The session is shut down before the transport goes out of scope.
  session.shutdown();
}

// The line is the level, then "logger: message", then key="value" pairs. A double quote inside a
// value becomes \" and a newline becomes \n, so wr"ist prints as "wr\"ist".
TEST(LogTest, DefaultLineQuotesFieldValues) {
  const LogField fields[] = {{"camera", "wr\"ist"}, {"error", "a\nb"}};
  EXPECT_EQ(format_log_line({.level = LogLevel::Warning,
                             .logger = kLoggerName,
                             .message = "push_frame failed; dropping frame",
                             .fields = fields}),
            "WARNING ostrel: push_frame failed; dropping frame camera=\"wr\\\"ist\" error=\"a\\nb\"");
}

}  // namespace
}  // namespace ostrel::runtime::testing
