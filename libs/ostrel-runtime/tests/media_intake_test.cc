// The media intake: teleop packets flattened into the gate's intake, the
// once-per-claim-generation width report, clutch transitions, and the whole
// path through a built session on the loopback media plane.
#include "ostrel/runtime/media_intake.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/gate/gate.h"
#include "ostrel/media/loopback.h"
#include "ostrel/testing/log_capture.h"
#include "session_fixtures.h"

namespace ostrel::runtime::testing {
namespace {

// Playout delay given to the gate: an action stamped on arrival at kStartNs becomes due at
// kStartNs + 20'000'000 ns and not one nanosecond earlier.
constexpr std::int64_t kPlayoutNs = 20'000'000;

// Callers pass six values, linear x, y, z and then angular x, y, z. The gripper is set only when
// one is given, so a target without it carries no gripper at all.
v0::PartTarget twist_target(std::vector<double> v, std::optional<double> gripper = std::nullopt) {
  v0::PartTarget t;
  v0::Twist* twist = t.mutable_twist();
  twist->mutable_linear()->set_x(v[0]);
  twist->mutable_linear()->set_y(v[1]);
  twist->mutable_linear()->set_z(v[2]);
  twist->mutable_angular()->set_x(v[3]);
  twist->mutable_angular()->set_y(v[4]);
  twist->mutable_angular()->set_z(v[5]);
  if (gripper) t.set_gripper(*gripper);
  return t;
}

// Callers pass seven values: position x, y, z, then the rotation quaternion as w, x, y, z. This is
// also the order flatten_teleop is expected to emit.
v0::PartTarget pose_target(std::vector<double> v, std::optional<double> gripper = std::nullopt) {
  v0::PartTarget t;
  v0::Pose* pose = t.mutable_pose();
  pose->mutable_position()->set_x(v[0]);
  pose->mutable_position()->set_y(v[1]);
  pose->mutable_position()->set_z(v[2]);
  pose->mutable_rotation()->set_w(v[3]);
  pose->mutable_rotation()->set_x(v[4]);
  pose->mutable_rotation()->set_y(v[5]);
  pose->mutable_rotation()->set_z(v[6]);
  if (gripper) t.set_gripper(*gripper);
  return t;
}

// t_client_ns simply repeats seq, and the clutch is always marked engaged. The targets are moved
// into the packet in the given order, which sets the flattened value order.
v0::TeleopStreamPacket packet(std::uint64_t seq, std::vector<v0::PartTarget> targets) {
  v0::TeleopStreamPacket p;
  p.set_seq(seq);
  p.set_t_client_ns(static_cast<std::int64_t>(seq));
  p.set_clutch_engaged(true);
  for (v0::PartTarget& t : targets) *p.add_targets() = std::move(t);
  return p;
}

TEST(FlattenTeleopTest, PosesAndTwistsInPacketOrder) {
  v0::PartTarget no_rotation = pose_target({1, 2, 3, 1, 0, 0, 0});
  // Only the position is left, so the pose is incomplete and the case below expects the packet to
  // be unusable.
  no_rotation.mutable_pose()->clear_rotation();
  v0::PartTarget no_angular = twist_target({1, 2, 3, 4, 5, 6});
  no_angular.mutable_twist()->clear_angular();
  // Each case gives the packet's targets, whether flatten_teleop accepts them, and, when it does,
  // the flat values and the gripper it reports.
  struct Case {
    const char* name;
    std::vector<v0::PartTarget> targets;
    bool usable;
    std::vector<double> values;
    std::optional<double> gripper;
  };
  // In the two-part case the 7 pose values and 6 twist values join into 13. The gripper is still
  // nullopt because only the first target's gripper counts, even though the second target carries
  // 0.9.
  const Case cases[] = {
      {"a twist", {twist_target({1, 2, 3, 4, 5, 6}, 0.5)}, true, {1, 2, 3, 4, 5, 6}, 0.5},
      {"a pose: position then wxyz", {pose_target({1, 2, 3, 0.5, 0.1, 0.2, 0.3})}, true, {1, 2, 3, 0.5, 0.1, 0.2, 0.3},
       std::nullopt},
      {"two parts; the first target's gripper",
       {pose_target({1, 2, 3, 4, 5, 6, 7}), twist_target({8, 9, 10, 11, 12, 13}, 0.9)},
       true,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
       std::nullopt},
      {"a target with neither", {twist_target({1, 2, 3, 4, 5, 6}), v0::PartTarget()}, false, {}, std::nullopt},
      {"a pose without rotation", {no_rotation}, false, {}, std::nullopt},
      {"a twist without angular", {no_angular}, false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out;
    // The sentinel 42.0 shows that flatten_teleop overwrites the gripper, including resetting it
    // to nullopt when the first target has none.
    std::optional<double> gripper = 42.0;
    const bool usable = flatten_teleop(packet(1, c.targets), out, gripper);
    EXPECT_EQ(usable, c.usable);
    // For rejected packets the output vector and gripper are not checked.
    if (!usable) continue;
    EXPECT_EQ(out, c.values);
    EXPECT_EQ(gripper, c.gripper);
  }
}

TEST(MapGripperTest, ThroughTheDeclaredGripper) {
  struct Case {
    const char* name;
    std::optional<types::GripperKind> declared;
    double g;
    double mapped;
  };
  // The parallel cases treat g as a closing fraction: 0.08 + (0.0 − 0.08) × 0.25 = 0.06, and g = 1
  // gives the closed width 0. Suction switches on at 0.5 inclusive. Dexterous and undeclared
  // grippers pass g through unchanged.
  const Case cases[] = {
      {"parallel 0.08 open, 0 closed", types::ParallelGripper{0.08, 0.0, -1}, 0.25, 0.06},
      {"parallel fully closed", types::ParallelGripper{0.08, 0.0, -1}, 1.0, 0.0},
      {"suction at 0.5", types::SuctionGripper{}, 0.5, 1.0},
      {"suction below 0.5", types::SuctionGripper{}, 0.49, 0.0},
      {"dexterous passes through", types::DexterousGripper{}, 0.3, 0.3},
      {"none declared", std::nullopt, 0.7, 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(map_gripper(c.declared, c.g), c.mapped);
  }
}

// One intake over a loopback plane, driven turn by turn, with the mirror,
// the clock, the gate's intake and the reducer's input channel in the test's
// hands.
class MediaIntakeTest : public ::testing::Test {
 protected:
  // The gate's intake is wrapped in a producer shared with the MediaIntake. The channel's sender
  // goes to the intake and the receiver stays with the test for injected(). A width of nullopt
  // leaves the teleop width undeclared.
  void open(std::optional<std::size_t> width, std::optional<types::GripperKind> gripper = std::nullopt) {
    auto created = gate::GateShared::create(gate::PassthroughPlan{}, kPlayoutNs, false);
    gate_ = created.shared;
    auto [tx, rx] = ingest::make_channel<Injected>();
    inputs_.emplace(std::move(rx));
    producer_ = std::make_shared<StreamIntakeProducer>(std::move(created.intake));
    auto opened = MediaIntake::open(*plane_, {.clock = clock_,
                                              .mirror = mirror_,
                                              .intake = producer_,
                                              .inputs = std::move(tx),
                                              .width = width,
                                              .gripper = std::move(gripper)});
    ASSERT_TRUE(opened.has_value());
    intake_.emplace(std::move(*opened));
  }

  // Publishes a held claim under the given generation. Raising the generation is what re-arms the
  // once-per-claim reports and warnings tested below.
  void hold_claim(std::uint64_t generation) {
    mirror_->update(ReducerStatus{.claim_generation = generation, .claim_held = true});
  }

  // The far end serializes the packet onto the TeleopPose topic, where the plane delivers it to
  // the intake on its next turn.
  void push(const v0::TeleopStreamPacket& p) { ASSERT_TRUE(far_end_.push(media::DataTopic::TeleopPose, p)); }

  // Drains without blocking every input the intake has sent so far. A second call returns only
  // what arrived since the first.
  std::vector<fsm::SessionInput> injected() {
    std::vector<fsm::SessionInput> out;
    while (auto in = inputs_->try_recv()) out.push_back(std::move(in->input));
    return out;
  }

  // The manual clock stays at kStartNs until advanced. That is why stamps and due times in these
  // tests are exact.
  std::shared_ptr<types::ManualClock> clock_ = std::make_shared<types::ManualClock>(kStartNs);
  std::shared_ptr<Mirror> mirror_ = std::make_shared<Mirror>();
  // Declared before plane_ and far_end_, so it is constructed first and both halves come from this
  // one pair, which links them.
  media::LoopbackPair loopback_ = media::LoopbackMedia::create();
  std::shared_ptr<media::MediaPlane> plane_ = loopback_.plane;
  media::LoopbackFarEnd far_end_ = loopback_.far_end;
  std::shared_ptr<gate::GateShared> gate_;
  std::shared_ptr<StreamIntakeProducer> producer_;
  std::optional<ingest::Receiver<Injected>> inputs_;
  std::optional<MediaIntake> intake_;
};

TEST_F(MediaIntakeTest, PacketsUnderAClaimBecomeMediaLaneActions) {
  open(6, types::ParallelGripper{0.08, 0.0, -1});
  // turn() reports false when no payload waited, true when it handled one, and nullopt once the
  // mirror shows shutdown.
  EXPECT_EQ(intake_->turn(), std::optional<bool>(false)) << "nothing waiting";

  // No claim held: delivered, and dropped.
  push(packet(1, {twist_target({1, 1, 1, 1, 1, 1}, 0.25)}));
  EXPECT_EQ(intake_->turn(), std::optional<bool>(true));
  // Without a held claim the packet never reaches the gate, so nothing is ever due.
  EXPECT_FALSE(gate_->pop_due(INT64_MAX).has_value());

  hold_claim(1);
  push(packet(7, {twist_target({1, 2, 3, 4, 5, 6}, 0.25)}));
  EXPECT_EQ(intake_->turn(), std::optional<bool>(true));
  // Stamped with its arrival: due only after the playout delay from then.
  EXPECT_FALSE(gate_->pop_due(kStartNs + kPlayoutNs - 1).has_value());
  std::optional<gate::OwnedAction> action = gate_->pop_due(kStartNs + kPlayoutNs);
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(std::vector<double>(action->values.span().begin(), action->values.span().end()),
            (std::vector<double>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(action->gripper.has_value());
  // 0.25 through the parallel gripper declared in open gives 0.06.
  EXPECT_DOUBLE_EQ(*action->gripper, 0.06);
  EXPECT_FALSE(action->part.has_value());
  // Reads the media lane's last popped key, which must be the packet's seq 7, not a counter of the
  // intake's own.
  EXPECT_EQ(gate_->inspect_intake([](const gate::StreamIntake& s) {
    return s.buffer().last_popped(gate::IntakeLane::Media);
  }),
            std::optional<std::uint64_t>(7))
      << "keyed by the packet's own seq";
  // A delivered action gives the reducer no input.
  EXPECT_TRUE(injected().empty());
}

TEST_F(MediaIntakeTest, UnusablePacketsAreDroppedSilently) {
  open(6);
  hold_claim(1);
  // These bytes do not parse as a TeleopStreamPacket. The next packet parses but has a target with
  // neither pose nor twist.
  ASSERT_TRUE(far_end_.push_payload(media::DataTopic::TeleopPose, "\xff\xff\xff"));
  push(packet(2, {v0::PartTarget()}));
  // Each payload uses one turn, and the turn reports true even though the payload is dropped.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(intake_->turn(), std::optional<bool>(true));
  EXPECT_FALSE(gate_->pop_due(INT64_MAX).has_value());
  EXPECT_TRUE(injected().empty());

  // The intake goes on with the next packet.
  push(packet(3, {twist_target({1, 2, 3, 4, 5, 6})}));
  EXPECT_EQ(intake_->turn(), std::optional<bool>(true));
  EXPECT_TRUE(gate_->pop_due(INT64_MAX).has_value());
}

TEST_F(MediaIntakeTest, AWidthMismatchIsReportedOncePerClaimGeneration) {
  open(7);
  // Drains the injected inputs and requires each one to be a rejection from "media-intake". Its
  // time is kStartNs because the clock is never advanced. The cause must be a DimensionMismatch,
  // otherwise std::get throws. The result lists (carried, declared) pairs.
  const auto rejections = [&] {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const fsm::SessionInput& in : injected()) {
      const auto* rejected = std::get_if<fsm::input::InterventionRejected>(&in);
      EXPECT_NE(rejected, nullptr);
      if (rejected == nullptr) continue;
      EXPECT_EQ(rejected->source, "media-intake");
      EXPECT_EQ(rejected->t_ns, kStartNs);
      const auto& mismatch = std::get<fsm::input::DimensionMismatch>(rejected->cause);
      out.emplace_back(mismatch.carried, mismatch.declared);
    }
    return out;
  };
  using Reports = std::vector<std::pair<std::size_t, std::size_t>>;

  hold_claim(1);
  // Two 6-wide packets against the declared 7 under the same generation give a single report.
  for (std::uint64_t seq : {1, 2}) {
    push(packet(seq, {twist_target({1, 2, 3, 4, 5, 6})}));
    intake_->turn();
  }
  EXPECT_EQ(rejections(), (Reports{{6, 7}}));

  // A new generation reports the same mismatch once more. The earlier report was already drained,
  // so this {6,7} is the new one.
  hold_claim(2);
  push(packet(3, {twist_target({1, 2, 3, 4, 5, 6})}));
  intake_->turn();
  EXPECT_EQ(rejections(), (Reports{{6, 7}}));
  EXPECT_FALSE(gate_->pop_due(INT64_MAX).has_value());

  // A width that fits goes through.
  push(packet(4, {pose_target({1, 2, 3, 1, 0, 0, 0})}));
  intake_->turn();
  EXPECT_TRUE(gate_->pop_due(INT64_MAX).has_value());
  EXPECT_TRUE(rejections().empty());
}

// A packet holding a NaN or an infinity, in a value or in the gripper it
// uses, is dropped and counted, with one warning per claim generation and no
// input for the reducer.
TEST_F(MediaIntakeTest, NonFinitePacketsAreDroppedWithOneWarningPerClaim) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  LogCapture log;
  open(6, types::SuctionGripper{});  // suction would have turned a NaN gripper into 0
  hold_claim(1);
  // A NaN in a linear value, a negative infinity in an angular value, and a NaN gripper. Each is
  // dropped whole.
  const v0::TeleopStreamPacket bad[] = {
      packet(1, {twist_target({kNan, 0, 0, 0, 0, 0})}),
      packet(2, {twist_target({0, 0, 0, 0, 0, -kInf})}),
      packet(3, {twist_target({0, 0, 0, 0, 0, 0}, kNan)}),
  };
  for (const v0::TeleopStreamPacket& p : bad) {
    push(p);
    EXPECT_EQ(intake_->turn(), std::optional<bool>(true));
  }
  EXPECT_FALSE(gate_->pop_due(INT64_MAX).has_value());
  // Drops are counted one per packet across the claim, while only the first one logs.
  EXPECT_EQ(producer_->nonfinite_dropped(), 3u);
  EXPECT_TRUE(injected().empty());

  // Generation 2 re-arms the warning, so packet 4 logs a second line.
  hold_claim(2);
  push(packet(4, {twist_target({0, kInf, 0, 0, 0, 0})}));
  intake_->turn();
  push(packet(5, {twist_target({1, 2, 3, 4, 5, 6}, 0.7)}));  // finite: goes through
  intake_->turn();
  std::optional<gate::OwnedAction> action = gate_->pop_due(INT64_MAX);
  ASSERT_TRUE(action.has_value());
  // 0.7 is at least 0.5, so the suction gripper maps it to 1.0.
  EXPECT_EQ(action->gripper, std::optional<double>(1.0));
  EXPECT_EQ(producer_->nonfinite_dropped(), 4u);

  const std::string warning =
      "WARNING ostrel: dropped an intervention holding a non-finite value (NaN or infinity); more under this claim "
      "are dropped without a warning source=\"media-intake\"";
  // The capture holds exactly the two warnings, one for each claim generation.
  EXPECT_EQ(log.lines(), std::vector<std::string>(2, warning)) << "one per claim generation";
}

TEST_F(MediaIntakeTest, ClutchTransitionsBecomeInputs) {
  open(std::nullopt);
  for (bool engaged : {true, false}) {
    v0::ClutchTransition clutch;
    clutch.set_engaged(engaged);
    ASSERT_TRUE(far_end_.push(media::DataTopic::TeleopClutch, clutch));
  }
  // A lone field tag with no value: parsing fails and no input is produced.
  ASSERT_TRUE(far_end_.push_payload(media::DataTopic::TeleopClutch, "\x0a"));  // truncated: dropped
  std::vector<bool> seen;
  // Before each turn the clock moves 1'000 ns, and each clutch input must carry the time of the
  // turn that read it. The third turn consumes the truncated payload and yields nothing.
  for (int i = 0; i < 3; ++i) {
    clock_->advance(1'000);
    EXPECT_EQ(intake_->turn(), std::optional<bool>(true));
    for (const fsm::SessionInput& in : injected()) {
      const auto& clutch = std::get<fsm::input::ClutchChanged>(in);
      EXPECT_EQ(clutch.t_ns, clock_->stamp_now().first);
      seen.push_back(clutch.engaged);
    }
  }
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  // All three payloads are consumed, so the queue is empty.
  EXPECT_EQ(intake_->turn(), std::optional<bool>(false));

  mirror_->set_shutdown();
  // Shutdown takes precedence over any waiting data: turn() returns nullopt.
  EXPECT_EQ(intake_->turn(), std::nullopt);
}

// The whole path through a built session: a clutch engagement on the media
// plane makes a self-initiated claim, and a teleop packet then reaches the
// caller's tick as the substituted action.
TEST(MediaSessionTest, ClutchAndTeleopThroughABuiltSession) {
  VerbJournal journal;
  auto [plane, far_end] = media::LoopbackMedia::create();
  v0::RobotDescription robot = delta_robot();
  // The camera is 4 × 2 pixels, so an RGB frame for it is 24 bytes, matching the frame published
  // below.
  add_camera(robot, "wrist", 4, 2);
  SessionBuilder builder("proj");
  builder.robot(robot).control(recording_registry(journal)).media(plane);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  Session session = std::move(*built);

  auto episode = session.start_episode_with("wave");
  ASSERT_TRUE(episode.has_value()) << episode.error().message();
  const std::vector<double> policy = {0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(tick_until(*episode, policy, phase_is(fsm::PhaseKind::Running)));

  v0::ClutchTransition clutch;
  clutch.set_engaged(true);
  ASSERT_TRUE(far_end.push(media::DataTopic::TeleopClutch, clutch));
  // Engaging the clutch must bring the session into intervention mode with the claim held, before
  // any teleop is sent.
  ASSERT_TRUE(tick_until(*episode, policy, gate_mode_is(fsm::GateMode::Intervention)));
  EXPECT_TRUE(session.status().claim_held);

  std::uint64_t seq = 0;
  bool substituted = false;
  // The status predicate pushes a fresh packet with a rising seq on every tick until the decision
  // callback has seen a Substitute. That callback checks the substituted values are the packet's
  // twist.
  ASSERT_TRUE(tick_until(
      *episode, policy,
      [&](const Status&) {
        ++seq;
        EXPECT_TRUE(far_end.push(media::DataTopic::TeleopPose, packet(seq, {twist_target({1, 2, 3, 4, 5, 6})})));
        return substituted;
      },
      [&](const gate::GateDecision& d) {
        if (const auto* sub = std::get_if<gate::GateDecision::Substitute>(&d.decision)) {
          substituted = true;
          EXPECT_EQ(std::vector<double>(sub->action.values.span().begin(), sub->action.values.span().end()),
                    (std::vector<double>{1, 2, 3, 4, 5, 6}));
        }
      }));

  // The camera's frames reach the plane unchanged.
  const media::SharedBytes frame = media::SharedBytes::copy_of(std::vector<std::uint8_t>(24, 5));
  ASSERT_TRUE(session.publish_frame("wrist", RgbFrame{frame, 4, 2}).has_value());
  ASSERT_TRUE(wait_for_status(session, [&](const Status&) { return !far_end.frames().empty(); }));
  EXPECT_EQ(far_end.frames()[0].track, "wrist");
  EXPECT_EQ(far_end.frames()[0].frame.bytes, frame);
  // Both threads have done work, so both carry their names by now.
  const std::map<std::string, int> threads = session_threads();
  EXPECT_EQ(threads.count("ostrel-media-in"), 1u);
  EXPECT_EQ(threads.count("ostrel-media-up"), 1u);
  session.shutdown();
}

TEST(MediaSessionTest, UplinkDeclarationErrorsEndTheBuild) {
  v0::RobotDescription robot = two_joint_robot();
  add_camera(robot, "wrist", 4, 2);
  // An fps of 0 is enough for the build to fail. The exact error message is checked below.
  robot.mutable_cameras(0)->mutable_stream()->mutable_uplink()->set_fps(0);
  VerbJournal journal;
  SessionBuilder builder("proj");
  builder.robot(robot).control(recording_registry(journal)).media(media::LoopbackMedia::create().plane);
  auto built = std::move(builder).build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "camera \"wrist\" declares an uplink policy with fps 0 (must be > 0)");
}

}  // namespace
}  // namespace ostrel::runtime::testing
