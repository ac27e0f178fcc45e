// The session and episode handles against a built session: opening
// episodes (one at a time, also from concurrent callers), termination,
// proprioception and frame checks, and the handles after shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "ostrel/media/loopback.h"
#include "ostrel/runtime/session_testing.h"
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
  SessionTesting::inject(session, ahead);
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

// An end asked for on another thread (as the plane's mark-done is), and the
// next open as soon as a sign of that end shows: the manifest line, which
// the reducer writes before the mirror shows the end, episode_done or the
// outcome. The open must go ahead whichever sign the caller saw; the rounds
// repeat to catch the reducer between the files and the mirror.
TEST_F(HandlesTest, EverySignOfAnEndLetsTheNextOpenGoAhead) {
  TempDir dir;
  Session session = build(two_joint_robot(), [&](SessionBuilder& b) { b.recording_dir(dir.path()); });
  const std::filesystem::path manifest = dir.path() / "manifest.jsonl";
  struct Sign {
    const char* name;
    std::function<bool(const types::EpisodeId&, std::uintmax_t listed)> shows_end;
  };
  const Sign signs[] = {
      {"manifest line", [&](const types::EpisodeId&, std::uintmax_t listed) {
         return std::filesystem::file_size(manifest) > listed;
       }},
      {"episode_done", [&](const types::EpisodeId& id, std::uintmax_t) { return session.episode_done(id); }},
      {"outcome", [&](const types::EpisodeId& id, std::uintmax_t) {
         const Status s = session.status();
         return s.episode_is(id) && s.terminal_outcome != kNoOutcome;
       }},
  };
  const std::vector<double> action = {0, 0};
  auto episode = session.start_episode_with("wave");
  ASSERT_TRUE(episode.has_value()) << episode.error().message();
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    const Sign& sign = signs[round % std::size(signs)];
    SCOPED_TRACE(std::string(sign.name) + ", round " + std::to_string(round));
    ASSERT_TRUE(tick_until(*episode, action, phase_is(PhaseKind::Running)));
    const types::EpisodeId id = episode->id();
    const std::uintmax_t listed = std::filesystem::file_size(manifest);
    auto ending = std::async(std::launch::async, [&] {
      return session.terminate_episode(id, TerminalOutcome::Success, "marked done");
    });
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!sign.shows_end(id, listed)) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    auto next = session.start_episode_with("wave");
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_TRUE(ending.get().has_value());
    episode.emplace(std::move(*next));
  }
  EXPECT_EQ(read_lines(manifest).size(), static_cast<std::size_t>(kRounds));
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

// A callable running on one of the session's threads that calls back into its
// own session: what would wait there is refused at once (it could wait for
// that very thread), what does not wait goes through as anywhere else.
class CallingBack final : public ResetHook, public UnitVerb {
 public:
  std::optional<Session> session;
  std::optional<types::EpisodeId> episode;
  std::promise<std::vector<std::string>> answers;

  ResetHookResult run(std::string_view) override {
    call_back();
    return {.ok = true, .verified = {}};
  }
  VerbResult call() override {
    call_back();
    return {};
  }

 private:
  template <class T>
  static std::string said(const std::expected<T, RuntimeError>& r) {
    return r ? "ok" : r.error().message();
  }
  void call_back() {
    answers.set_value({said(session->start_episode_with("nested")),
                       said(session->terminate_episode(*episode, TerminalOutcome::Abort, "nested")),
                       said(session->run_agent("nested", {})), said(session->report_proprio(ProprioReport{}))});
  }
};

// A verb or hook may end its own episode: terminate queues the end there and
// returns at once. Opening an episode and running an agent need the wait for
// their result, and are refused.
TEST_F(HandlesTest, CallsThatWouldWaitAreRefusedOnTheSessionsOwnThreads) {
  const auto own = [](const char* call) {
    return std::string(call) +
           " cannot wait on the session from one of the session's own threads (inside a verb, a reset hook or a log "
           "handler): that wait could never end; call it from a thread of your own";
  };
  struct Case {
    const char* name;
    bool in_post_reset;  // else the hold verb of a takeover
    std::vector<std::string> answers;
    TerminalOutcome outcome;
  };
  const Case cases[] = {
      // In POST_RESET a new open would wait for this very hook; terminating
      // the episode has nothing left to wait for.
      {"post-reset hook", true, {own("start_episode"), "ok", own("agent"), "ok"}, TerminalOutcome::Success},
      // During the takeover an open is refused as always; the termination is
      // queued and ends the episode.
      {"hold verb", false,
       {"an episode is already active (one active episode per session)", "ok", own("agent"), "ok"},
       TerminalOutcome::Abort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto callback = std::make_shared<CallingBack>();
    std::future<std::vector<std::string>> answers = callback->answers.get_future();
    Session session = build(two_joint_robot(), [&](SessionBuilder& b) {
      ControlRegistry registry = recording_registry(journal_);
      if (c.in_post_reset) {
        b.post_reset(local_reset(callback));
      } else {
        registry.hold = callback;
      }
      b.control(std::move(registry));
    });
    callback->session = session;
    auto episode = session.start_episode_with("wave");
    ASSERT_TRUE(episode.has_value()) << episode.error().message();
    callback->episode = episode->id();
    const std::vector<double> action = {0, 0};
    ASSERT_TRUE(tick_until(*episode, action, phase_is(PhaseKind::Running)));
    if (c.in_post_reset) {
      EXPECT_TRUE(session.terminate_episode(episode->id(), TerminalOutcome::Success, "done").has_value());
    } else {
      SessionTesting::grant_and_engage(session, types::ClaimId("claim-1"), "teleop", types::ActorKind::Teleoperator);
    }
    ASSERT_EQ(answers.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(answers.get(), c.answers);
    // Nothing hangs: the episode ends by itself and the next one opens.
    ASSERT_TRUE(wait_for_status(session, phase_is(PhaseKind::Terminal)));
    EXPECT_EQ(session.status().terminal_outcome, static_cast<std::uint8_t>(c.outcome));
    EXPECT_TRUE(session.start_episode_with("next").has_value());
    callback->session.reset();  // the callable's own handle would keep the session alive
  }
}

// An Interrupt that asks to stop on its `n`th poll, counting them.
struct InterruptOnPoll {
  int n;
  std::shared_ptr<std::atomic<int>> polls = std::make_shared<std::atomic<int>>(0);
  Interrupt interrupt() const {
    return [n = n, polls = polls] { return ++*polls >= n; };
  }
};

// The long waits (a remote window no one takes) end when the caller's
// Interrupt asks, and leave the session consistent: an episode whose opening
// was interrupted is ended ABORT, one whose termination was interrupted keeps
// its outcome while its post-reset goes on, and the session can open again
// and shut down.
TEST_F(HandlesTest, LongWaitsEndWhenTheCallerInterrupts) {
  const RemoteReset window{"clear the table", 600'000'000'000, fsm::ActorKind::Teleoperator};
  Session session = build(two_joint_robot(), [&](SessionBuilder& b) { b.pre_reset(window).post_reset(window); });

  const InterruptOnPoll opening{3};
  auto refused = session.start_episode_with("wave", {}, opening.interrupt());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "start_episode was interrupted while it waited on the session");
  EXPECT_EQ(*opening.polls, 3);
  Status s = session.status();
  EXPECT_TRUE(s.phase_is(PhaseKind::Terminal));
  EXPECT_EQ(s.terminal_outcome, static_cast<std::uint8_t>(TerminalOutcome::Abort));

  // An Interrupt that never asks changes nothing.
  auto episode = session.start_episode_with("wave", EpisodeOptions{.pre_reset = std::optional<ResetSpec>()},
                                            InterruptOnPoll{1'000'000}.interrupt());
  ASSERT_TRUE(episode.has_value()) << episode.error().message();
  const std::vector<double> action = {0, 0};
  ASSERT_TRUE(tick_until(*episode, action, phase_is(PhaseKind::Running)));
  auto ending =
      session.terminate_episode(episode->id(), TerminalOutcome::Success, "done", InterruptOnPoll{2}.interrupt());
  ASSERT_FALSE(ending.has_value());
  EXPECT_EQ(ending.error().message(), "terminate was interrupted while it waited on the session");
  s = session.status();
  EXPECT_TRUE(s.phase_is(PhaseKind::PostReset));
  EXPECT_EQ(s.pinned_outcome, static_cast<std::uint8_t>(TerminalOutcome::Success));
  EXPECT_TRUE(session.episode_done(episode->id()));

  // The next open waits for that post-reset, interruptibly, and injects nothing.
  refused = session.start_episode_with("again", {}, InterruptOnPoll{1}.interrupt());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<RuntimeError::Interrupted>());
  EXPECT_TRUE(session.status().episode_is(episode->id()));
  session.shutdown();
  EXPECT_TRUE(session.status().shutdown);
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
  SessionTesting::inject(session, fsm::input::Start{.t_ns = 1});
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
    SessionTesting::grant_and_engage(session, types::ClaimId("claim-1"), "teleop", types::ActorKind::Teleoperator);
  }
  ASSERT_EQ(returned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (int i = 0; i < 3000 && !released.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(released.expired());
}

}  // namespace
}  // namespace ostrel::runtime::testing
