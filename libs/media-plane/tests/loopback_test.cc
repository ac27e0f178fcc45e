#include "ostrel/media/loopback.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/v0/media.pb.h"

namespace ostrel::media {
namespace {

v0::TeleopStreamPacket pose_packet(std::uint64_t seq) {
  v0::TeleopStreamPacket p;
  p.set_seq(seq);
  p.set_t_client_ns(static_cast<std::int64_t>(seq) * 1000);
  p.set_clutch_engaged(true);
  v0::PartTarget* t = p.add_targets();
  t->mutable_twist()->mutable_linear()->set_x(0.1 * static_cast<double>(seq));
  t->set_gripper(0.5);
  return p;
}

EncodedFrame frame_of(std::string_view text, std::uint64_t stamp) {
  return {SharedBytes::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
          stamp, true};
}

class LoopbackTest : public ::testing::Test {
 protected:
  LoopbackPair loop_ = LoopbackMedia::create();
  MediaPlane& plane_ = *loop_.plane;
  LoopbackFarEnd& far_ = loop_.far_end;
};

// Every topic: refused before anyone reads it, then delivered byte for byte
// to the reader, once.
TEST_F(LoopbackTest, EachTopicIsRefusedUntilOpenedThenRoundTrips) {
  v0::ClutchTransition clutch;
  clutch.set_engaged(true);
  clutch.set_part("left");
  v0::MarkEventPacket mark;
  mark.set_task("stack cups");
  mark.set_t_client_ns(-7);
  v0::OperatorTelemetry telemetry;
  telemetry.set_t_ns(123456789);
  telemetry.set_active_camera("wrist");
  const v0::TeleopStreamPacket pose = pose_packet(3);

  struct Case {
    DataTopic topic;
    const char* not_open;
    const google::protobuf::MessageLite* message;
  };
  const Case cases[] = {
      {DataTopic::TeleopPose, "data topic \"ostrel/v0/teleop/pose\" is not open", &pose},
      {DataTopic::TeleopClutch, "data topic \"ostrel/v0/teleop/clutch\" is not open", &clutch},
      {DataTopic::TeleopMark, "data topic \"ostrel/v0/teleop/mark\" is not open", &mark},
      {DataTopic::Telemetry, "data topic \"ostrel/v0/telemetry\" is not open", &telemetry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(topic_name(c.topic));
    auto refused = far_.push(c.topic, *c.message);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.not_open);

    auto rx = plane_.open_data_rx(c.topic);
    ASSERT_TRUE(rx.has_value());
    EXPECT_EQ(rx->try_recv(), std::nullopt) << "a refused push must not be kept for later";
    ASSERT_TRUE(far_.push(c.topic, *c.message).has_value());
    EXPECT_EQ(rx->try_recv(), c.message->SerializeAsString());
    EXPECT_EQ(rx->try_recv(), std::nullopt);
  }
}

TEST_F(LoopbackTest, PosesArriveInPushOrderThenNothing) {
  auto rx = plane_.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(rx.has_value());
  for (std::uint64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(far_.push(DataTopic::TeleopPose, pose_packet(seq)));
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    auto got = rx->try_recv_pose();
    ASSERT_TRUE(got.has_value() && got->has_value()) << "seq " << seq;
    EXPECT_EQ((*got)->SerializeAsString(), pose_packet(seq).SerializeAsString());
  }
  auto none = rx->try_recv_pose();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(LoopbackTest, MalformedPoseIsConsumedAndTheNextOneStillArrives) {
  struct Case {
    const char* what;
    std::string payload;
  };
  const Case cases[] = {
      {"varint cut short", std::string("\x10\xff", 2)},
      {"length beyond the end", std::string("\x1a\x05\x0a", 3)},
      {"wire type 7", std::string("\x0f", 1)},
      {"field number 0", std::string("\x00\x01", 2)},
  };
  auto rx = plane_.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(rx.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(far_.push_payload(DataTopic::TeleopPose, c.payload));
    ASSERT_TRUE(far_.push(DataTopic::TeleopPose, pose_packet(9)));

    auto bad = rx->try_recv_pose();
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is<MediaError::PayloadDecode>());
    EXPECT_EQ(bad.error().message(), "payload decode failed: " + std::to_string(c.payload.size()) +
                                         " bytes are not a valid ostrel.v0.TeleopStreamPacket message");
    auto good = rx->try_recv_pose();
    ASSERT_TRUE(good.has_value() && good->has_value());
    EXPECT_EQ((*good)->seq(), 9u);
  }
}

TEST_F(LoopbackTest, ReopeningATopicCutsTheEarlierReceiverOff) {
  auto first = plane_.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(far_.push(DataTopic::TeleopPose, pose_packet(1)));
  auto second = plane_.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(far_.push(DataTopic::TeleopPose, pose_packet(2)));

  // What the first receiver already held stays readable; nothing newer reaches it.
  auto held = first->try_recv_pose();
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_EQ((*held)->seq(), 1u);
  EXPECT_EQ(first->try_recv(), std::nullopt);

  auto fresh = second->try_recv_pose();
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_EQ((*fresh)->seq(), 2u);
  EXPECT_EQ(second->try_recv(), std::nullopt);
}

TEST_F(LoopbackTest, PushToADroppedReceiverSucceedsAndIsDiscarded) {
  { auto rx = plane_.open_data_rx(DataTopic::TeleopClutch); }
  v0::ClutchTransition clutch;
  clutch.set_engaged(true);
  EXPECT_TRUE(far_.push(DataTopic::TeleopClutch, clutch).has_value());
  // A receiver opened later starts empty.
  auto rx = plane_.open_data_rx(DataTopic::TeleopClutch);
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(rx->try_recv(), std::nullopt);
}

TEST_F(LoopbackTest, FramesAreKeptInPushOrderPublishedOrNot) {
  auto id = plane_.publish_track("wrist");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "wrist");
  ASSERT_TRUE(plane_.publish_track("wrist").has_value());

  const EncodedFrame a = frame_of("frame-a", 10);
  const EncodedFrame b = frame_of("", 20);
  ASSERT_TRUE(plane_.push_frame(*id, a).has_value());
  ASSERT_TRUE(plane_.push_frame("never-published", b).has_value());

  const std::vector<LoopbackFrame> frames = far_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (LoopbackFrame{"wrist", a}));
  EXPECT_EQ(frames[1], (LoopbackFrame{"never-published", b}));
  EXPECT_TRUE(frames[0].frame.bytes.shares_buffer_with(a.bytes)) << "frames are kept by reference";
  EXPECT_EQ(far_.tracks(), (std::vector<std::string>{"wrist", "wrist"}));
  // Reading does not clear.
  EXPECT_EQ(far_.frames().size(), 2u);
}

TEST_F(LoopbackTest, SentPayloadsWaitForTheFarEndUntilTheTopicIsReopened) {
  EXPECT_TRUE(far_.drain_sent(DataTopic::Telemetry).empty());
  auto tx = plane_.open_data_tx(DataTopic::Telemetry);
  ASSERT_TRUE(tx.has_value());
  EXPECT_TRUE(tx->send("one"));
  EXPECT_TRUE(tx->send("two"));
  EXPECT_EQ(far_.drain_sent(DataTopic::Telemetry), (std::vector<Payload>{"one", "two"}));
  EXPECT_TRUE(far_.drain_sent(DataTopic::Telemetry).empty());

  auto replacement = plane_.open_data_tx(DataTopic::Telemetry);
  ASSERT_TRUE(replacement.has_value());
  EXPECT_FALSE(tx->send("stale")) << "the plane let go of the first sender's receiver";
  EXPECT_TRUE(replacement->send("three"));
  EXPECT_EQ(far_.drain_sent(DataTopic::Telemetry), (std::vector<Payload>{"three"}));
}

TEST_F(LoopbackTest, StateOutlivesWhicheverSideGoesFirst) {
  auto rx = plane_.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(rx.has_value());
  ASSERT_TRUE(plane_.push_frame("cam", frame_of("x", 1)).has_value());
  loop_.plane.reset();
  ASSERT_TRUE(far_.push(DataTopic::TeleopPose, pose_packet(4)).has_value());
  EXPECT_EQ(far_.frames().size(), 1u);
  auto got = rx->try_recv_pose();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->seq(), 4u);
}

// The uplink pushes frames and the intake polls while Python threads use the
// far end; per-publisher order must survive the interleaving.
TEST_F(LoopbackTest, ConcurrentPublishersAndFarEndKeepEveryFrameInOrder) {
  constexpr int kPublishers = 3;
  constexpr std::uint64_t kFrames = 200;
  auto rx = plane_.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(rx.has_value());
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([this, p] {
      const std::string track = "cam" + std::to_string(p);
      ASSERT_TRUE(plane_.publish_track(track).has_value());
      for (std::uint64_t i = 0; i < kFrames; ++i) ASSERT_TRUE(plane_.push_frame(track, frame_of(track, i)));
    });
  }
  threads.emplace_back([this] {
    for (std::uint64_t i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(far_.push(DataTopic::TeleopPose, pose_packet(i)));
      (void)far_.frames();
    }
  });
  std::uint64_t next_seq = 0;
  while (next_seq < kFrames) {
    auto got = rx->try_recv_pose();
    ASSERT_TRUE(got.has_value());
    if (*got) {
      EXPECT_EQ((**got).seq(), next_seq++);
    }
  }
  for (std::thread& t : threads) t.join();

  const std::vector<LoopbackFrame> frames = far_.frames();
  ASSERT_EQ(frames.size(), kPublishers * kFrames);
  std::vector<std::uint64_t> next(kPublishers, 0);
  for (const LoopbackFrame& f : frames) {
    const int p = f.track.back() - '0';
    EXPECT_EQ(f.frame.stamp, next[p]++) << f.track;
  }
  EXPECT_EQ(far_.tracks().size(), static_cast<std::size_t>(kPublishers));
}

}  // namespace
}  // namespace ostrel::media
