// The session and episode handles against a built session: opening
// episodes (one at a time, also from concurrent callers), termination,
// proprioception and frame checks, and the handles after shutdown.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "ostrel/media/loopback.h"
#include "session_fixtures.h"

namespace ostrel::runtime::testing {
namespace {

using fsm::PhaseKind;
using fsm::TerminalOutcome;

class HandlesTest : public ::testing::Test {
 protected:
  // A session with every verb recorded and the given declaration.
  Session build(v0::RobotDescription robot = two_joint_robot(),
                std::function<void(SessionBuilder&)> declare = nullptr) {
    SessionBuilder builder("proj");
    builder.robot(std::move(robot)).control(recording_registry(journal_));
    if (declare) declare(builder);
    auto session = std::move(builder).build();
    EXPECT_TRUE(session.has_value()) << session.error().message();
    return std::move(*session);
  }

  VerbJournal journal_;
};

// A second open while an episode is live is refused before anything is
// injected: no pre-reset runs and the live episode is untouched.
TEST_F(HandlesTest, OneActiveEpisodeAtATime) {
  auto hook = std::make_shared<FakeResetHook>("pre", journal_, ResetHookResult{.ok = true, .verified = true});
  Session session = build(two_joint_robot(), [&](SessionBuilder& b) { b.pre_reset(local_reset(hook)); });
  auto episode = session.start_episode_with("first");
  ASSERT_TRUE(episode.has_value()) << episode.error().message();
  const std::vector<double> action = {0.1, 0.2};
  ASSERT_TRUE(tick_until(*episode, action, phase_is(PhaseKind::Running)));

  auto second = session.start_episode_with("second");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "an episode is already active (one active episode per session)");
  EXPECT_EQ(journal_.verbs(), std::vector<std::string>{"pre"});
  EXPECT_TRUE(session.status().episode_is(episode->id()));
  EXPECT_TRUE(session.status().phase_is(PhaseKind::Running));
}

// Concurrent opens: exactly one wins, every other caller is refused (none
// waits for an episode that never becomes current), and one pre-reset runs.
TEST_F(HandlesTest, ConcurrentOpensYieldOneEpisode) {
  Latch release;
  auto hook = std::make_shared<FakeResetHook>("pre", journal_, ResetHookResult{.ok = true, .verified = true},
                                              Behaviour::block(release));
  Session session = build(two_joint_robot(), [&](SessionBuilder& b) { b.pre_reset(local_reset(hook)); });
  constexpr int kCallers = 4;
  std::vector<std::future<std::expected<Episode, RuntimeError>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&session, i] {
      return session.start_episode_with("task-" + std::to_string(i));
    }));
  }
  ASSERT_TRUE(journal_.wait_for_count(1, kWait));  // the winner is in its pre-reset
  release.open();
  int opened = 0;
  for (auto& call : calls) {
    auto result = call.get();
    if (result) {
      ++opened;
      EXPECT_TRUE(session.status().episode_is(result->id()));
    } else {
      EXPECT_TRUE(result.error().is<RuntimeError::EpisodeActive>()) << result.error().message();
    }
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(journal_.count(), 1u);
}

// An open queued ahead of ours (as a retake successor is) wins; ours is
// refused once the reducer has decided it, rather than awaited for ever.
TEST_F(HandlesTest, AnOpenQueuedAheadOfOursIsReportedNotAwaited) {
  Session session = build();
  fsm::input::OpenEpisode ahead;
  ahead.episode_id = types::EpisodeId("ep-ahead");
  session.inject(ahead);
  auto refused = session.start_episode_with("late");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<RuntimeError::EpisodeActive>()) << refused.error().message();
  EXPECT_TRUE(wait_for_status(session, [](const Status& s) { return s.episode_is(types::EpisodeId("ep-ahead")); }));
}

// The post-reset in force is the episode's own: one overridden to none ends
// without a post-reset phase (nothing would ever finish it).
TEST_F(HandlesTest, PostResetFollowsTheEpisodesOverride) {
  auto hook = std::make_shared<FakeResetHook>("post", journal_, ResetHookResult{.ok = true, .verified = {}});
  Session session = build(two_joint_robot(), [&](SessionBuilder& b) { b.post_reset(local_reset(hook)); });
  const std::vector<double> action = {0, 0};
  auto bare = session.start_episode_with("no cleanup", EpisodeOptions{.post_reset = std::optional<ResetSpec>()});
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(tick_until(*bare, action, phase_is(PhaseKind::Running)));
  session.terminate_episode(bare->id(), TerminalOutcome::Success, "done");
  EXPECT_TRUE(session.status().phase_is(PhaseKind::Terminal));
  EXPECT_EQ(journal_.count(), 0u);

  auto cleaned = session.start_episode_with("cleanup");
  ASSERT_TRUE(cleaned.has_value());
  ASSERT_TRUE(tick_until(*cleaned, action, phase_is(PhaseKind::Running)));
  session.terminate_episode(cleaned->id(), TerminalOutcome::Success, "done");
  EXPECT_TRUE(session.status().phase_is(PhaseKind::Terminal));
  EXPECT_EQ(journal_.verbs(), std::vector<std::string>{"post"});
}

TEST_F(HandlesTest, TerminationAndDoneness) {
  Session session = build();
  auto episode = session.start_episode_with("wave");
  ASSERT_TRUE(episode.has_value());
  const types::EpisodeId id = episode->id();
  EXPECT_EQ(id.view().substr(0, 3), "ep-");
  EXPECT_EQ(id.view().size(), 3u + 32u);
  EXPECT_FALSE(session.episode_done(id));

  session.terminate_episode(id, TerminalOutcome::Failure, "dropped it");
  Status s = session.status();
  EXPECT_TRUE(s.phase_is(PhaseKind::Terminal));
  EXPECT_EQ(s.terminal_outcome, static_cast<std::uint8_t>(TerminalOutcome::Failure));
  EXPECT_TRUE(session.episode_done(id));

  // Terminating it again, or an id that is not current, changes nothing.
  session.terminate_episode(id, TerminalOutcome::Success, "again");
  session.terminate_episode(types::EpisodeId("ep-other"), TerminalOutcome::Success, "other");
  EXPECT_EQ(session.status().terminal_outcome, static_cast<std::uint8_t>(TerminalOutcome::Failure));

  // A newer episode makes the old id done whatever its phase.
  auto next = session.start_episode_with("wave again");
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(session.episode_done(id));
  EXPECT_FALSE(session.episode_done(next->id()));
}

TEST_F(HandlesTest, ProprioPartNamesAreChecked) {
  Session plain = build();
  EXPECT_TRUE(plain.report_proprio(ProprioReport{.part = ""}).has_value());
  auto refused = plain.report_proprio(ProprioReport{.part = "left"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid declaration: action references unknown part \"left\"");

  v0::RobotDescription robot = two_joint_robot();
  v0::ActionSpace arm = robot.action_space();
  auto* part = robot.mutable_action_space()->mutable_composite()->add_parts();
  part->set_name("left");
  *part->mutable_space() = arm;
  Session composite = build(robot);
  EXPECT_EQ(composite.part_names(), std::vector<std::string>{"left"});
  EXPECT_TRUE(composite.report_proprio(ProprioReport{.part = "left", .joint_pos = std::vector<double>{1, 2}}));
  EXPECT_FALSE(composite.report_proprio(ProprioReport{.part = "right"}));
}

TEST_F(HandlesTest, FramesOfDeclaredCameras) {
  const auto frame = [](std::size_t bytes, std::uint32_t w, std::uint32_t h) {
    return RgbFrame{media::SharedBytes::copy_of(std::vector<std::uint8_t>(bytes, 7)), w, h};
  };
  v0::RobotDescription robot = two_joint_robot();
  add_camera(robot, "wrist", 4, 2);
  // Without a media plane or a control plane, a frame goes nowhere and is
  // not examined.
  Session offline = build(robot);
  EXPECT_TRUE(offline.publish_frame("wrist", frame(1, 9, 9)).has_value());
  auto unknown = offline.publish_frame("top", frame(24, 4, 2));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown camera \"top\" (not declared in the robot's cameras)");

  // With a media plane the frame must be RGB8 at the declared size.
  Session wired = build(robot, [](SessionBuilder& b) { b.media(media::LoopbackMedia::create().plane); });
  EXPECT_TRUE(wired.publish_frame("wrist", frame(24, 4, 2)).has_value());
  struct Case {
    std::size_t bytes;
    std::uint32_t width, height;
  };
  for (const Case& c : {Case{23, 4, 2}, Case{24, 2, 4}, Case{24, 4, 3}}) {
    SCOPED_TRACE(c.bytes);
    auto refused = wired.publish_frame("wrist", frame(c.bytes, c.width, c.height));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "media plane: frame buffer is " + std::to_string(c.bytes) +
                                             " bytes; expected 24 (RGB8 at the camera's declared resolution)");
  }
}

// After shutdown the handles stay usable: opens fail, waits return at once,
// injections go nowhere, and a second shutdown is harmless.
TEST_F(HandlesTest, HandlesAfterShutdown) {
  Session session = build();
  auto episode = session.start_episode_with("wave");
  ASSERT_TRUE(episode.has_value());
  session.shutdown();
  EXPECT_TRUE(session.status().shutdown);
  EXPECT_TRUE(session.episode_done(episode->id()));
  auto refused = session.start_episode_with("again");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the session is shutting down");
  session.terminate_episode(episode->id(), TerminalOutcome::Success, "late");
  session.inject(fsm::input::Start{.t_ns = 1});
  const std::vector<double> action = {0, 0};
  episode->gate(action);
  session.shutdown();
}

// A verb may shut its own session down and drop its last handle (a Python
// callable can do both). The call returns; the session's threads are joined
// afterwards, and then everything the session held is released, the verb
// included.
TEST_F(HandlesTest, AVerbThatEndsItsOwnSessionReturns) {
  struct EndingHold final : UnitVerb {
    std::optional<Session> session;
    std::promise<void> returned;
    VerbResult call() override {
      session->shutdown();
      session.reset();  // the last handle
      returned.set_value();
      return {};
    }
  };
  auto hold = std::make_shared<EndingHold>();
  std::weak_ptr<EndingHold> released = hold;
  std::future<void> returned = hold->returned.get_future();
  {
    Session session = build(two_joint_robot(), [&](SessionBuilder& b) {
      ControlRegistry registry = recording_registry(journal_);
      registry.hold = hold;
      b.control(std::move(registry));
    });
    hold->session = session;
    hold.reset();
    auto episode = session.start_episode_with("wave");
    ASSERT_TRUE(episode.has_value());
    const std::vector<double> action = {0, 0};
    episode->gate(action);
    ASSERT_TRUE(wait_for_status(session, phase_is(PhaseKind::Running)));
    session.grant_and_engage(types::ClaimId("claim-1"), "teleop", types::ActorKind::Teleoperator);
  }
  ASSERT_EQ(returned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (int i = 0; i < 3000 && !released.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(released.expired());
}

}  // namespace
}  // namespace ostrel::runtime::testing
