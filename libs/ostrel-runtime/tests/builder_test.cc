// SessionBuilder::build: its refusals with their texts, what it builds
// (register request, feature flags, identities), and RuntimeError's texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ostrel/media/loopback.h"
#include "session_fixtures.h"

namespace ostrel::runtime::testing {
namespace {

using fsm::HandoffKind;

constexpr const char* kHoldMissing =
    "handoff HOLD_FIRST requires a registered `hold` verb — register one in your Control, or choose a different "
    "handoff policy";
constexpr const char* kSendMissing =
    "a wired media plane or a registered `hold` verb (bypass/intervention dispatch) requires a registered `send` "
    "verb — register one in your Control, or remove that wiring";

// The verbs a case registers.
enum Verbs : unsigned { kNone = 0, kSend = 1, kHold = 2 };

ControlRegistry registry_with(unsigned verbs, VerbJournal& journal) {
  ControlRegistry registry;
  if (verbs & kSend) registry.send = std::make_shared<FakeSend>(journal);
  if (verbs & kHold) registry.hold = std::make_shared<FakeUnit>("hold", journal);
  return registry;
}

struct Declaration {
  const char* name;
  bool delta = false;       // an end-effector delta space (else two joints)
  HandoffKind handoff = HandoffKind::HoldFirst;
  unsigned verbs = kNone;
  bool media = false;
  const char* error = nullptr;  // the refusal, or nullptr when the build succeeds
};

// Which verb a live engage path needs, by handoff and space, and whether
// wiring nothing that drives the robot makes the session monitor-only.
TEST(SessionBuilderTest, VerbRequirementsByHandoffAndSpace) {
  const Declaration cases[] = {
      {.name = "hold-first without hold", .verbs = kSend, .error = kHoldMissing},
      {.name = "hold-first with hold", .verbs = kHold},
      {.name = "chunk boundary without send", .handoff = HandoffKind::ChunkBoundary, .verbs = kHold,
       .error = kSendMissing},
      {.name = "immediate without send", .handoff = HandoffKind::Immediate, .verbs = kHold, .error = kSendMissing},
      {.name = "immediate with send", .handoff = HandoffKind::Immediate, .verbs = kSend},
      {.name = "immediate over a delta space without hold", .delta = true, .handoff = HandoffKind::Immediate,
       .verbs = kSend, .error = kHoldMissing},
      {.name = "immediate over a delta space without send", .delta = true, .handoff = HandoffKind::Immediate,
       .verbs = kHold, .error = kSendMissing},
      {.name = "a media plane needs send", .handoff = HandoffKind::ChunkBoundary, .media = true,
       .error = kSendMissing},
      {.name = "a media plane under hold-first needs hold", .media = true, .error = kHoldMissing},
      {.name = "nothing wired: monitor-only", .verbs = kNone},
  };
  const auto before = session_threads();
  for (const Declaration& c : cases) {
    SCOPED_TRACE(c.name);
    VerbJournal journal;
    SessionBuilder builder("proj");
    builder.robot(c.delta ? delta_robot() : two_joint_robot())
        .control(registry_with(c.verbs, journal))
        .handoff({c.handoff, 0});
    if (c.media) builder.media(media::LoopbackMedia::create().plane);
    auto session = std::move(builder).build();
    if (c.error != nullptr) {
      ASSERT_FALSE(session.has_value());
      EXPECT_TRUE(session.error().is<RuntimeError::MissingVerb>());
      EXPECT_EQ(session.error().message(), c.error);
    } else {
      ASSERT_TRUE(session.has_value()) << session.error().message();
      session->shutdown();
    }
    EXPECT_EQ(session_threads(), before);  // refused or shut down, nothing keeps running
  }
}

TEST(SessionBuilderTest, RefusesMissingAndInvalidDeclarations) {
  auto missing = SessionBuilder("proj").build();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "a RobotDescription is required");

  v0::RobotDescription robot = two_joint_robot();
  robot.clear_action_space();
  auto invalid = SessionBuilder("proj").robot(robot).build();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().is<RuntimeError::InvalidDeclaration>());
  EXPECT_EQ(invalid.error().message(), "invalid declaration: missing required field: RobotDescription.action_space");
}

// A directory that cannot be created, and one whose manifest cannot be
// opened, both refuse the build with the directory and the I/O error.
TEST(SessionBuilderTest, RecordingDirectoryThatCannotHoldTheArchive) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  const std::filesystem::path under_file = tmp.path() / "file" / "rec";
  std::filesystem::create_directories(tmp.path() / "taken" / "manifest.jsonl");
  const std::filesystem::path taken = tmp.path() / "taken";
  struct Case {
    std::filesystem::path dir;
    std::string io_error;
  };
  const Case cases[] = {{under_file, "Not a directory"}, {taken, "io: Is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto session = SessionBuilder("proj").robot(two_joint_robot()).recording_dir(c.dir).build();
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), "recording_dir \"" + c.dir.string() + "\" cannot hold this session's archive: " +
                                             c.io_error +
                                             " — point it at a writable directory (a missing one is created)");
  }
  // A NUL would cut the path short at it: nothing is created.
  const std::string cut = (tmp.path() / "cut").string() + std::string("\0rest", 5);
  auto refused = SessionBuilder("proj").robot(two_joint_robot()).recording_dir(cut).build();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("cannot hold this session's archive: the path contains a NUL character"),
            std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cut"));
  // A missing directory is created, parents included.
  auto session = SessionBuilder("proj").robot(two_joint_robot()).recording_dir(tmp.path() / "a" / "b").build();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "a" / "b" / "manifest.jsonl"));
}

TEST(SessionBuilderTest, MonitorOnlySessionRefusesAgentRuns) {
  struct Case {
    HandoffKind handoff;
    const char* verb;
  };
  for (const Case& c : {Case{HandoffKind::HoldFirst, "hold"}, Case{HandoffKind::ChunkBoundary, "send"}}) {
    SCOPED_TRACE(c.verb);
    auto session = SessionBuilder("proj").robot(two_joint_robot()).handoff({c.handoff, 0}).build();
    ASSERT_TRUE(session.has_value());
    auto run = session->run_agent("fold", EpisodeOptions{.agent_invite = fsm::AgentInvite{"fold", 1'000'000'000}});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), std::string("run_agent (an agent invite is a live engage path) requires a "
                                                 "registered `") +
                                         c.verb +
                                         "` verb — register one in your Control, or wire the robot's control before "
                                         "inviting an agent");
    EXPECT_FALSE(session->status().has_episode());  // nothing was opened
  }
}

v0::RobotDescription composite_robot() {
  v0::RobotDescription robot = two_joint_robot();
  v0::ActionSpace arm = robot.action_space();
  v0::ActionSpace* space = robot.mutable_action_space();
  for (const char* name : {"left", "right"}) {
    auto* part = space->mutable_composite()->add_parts();
    part->set_name(name);
    *part->mutable_space() = arm;
  }
  return robot;
}

// The register request is built in every session, with the flags the
// declaration calls for, in their fixed order.
TEST(SessionBuilderTest, RegisterRequestAndFeatureFlags) {
  const std::vector<std::string> base = {"ostrel.v0.core", "ostrel.v0.reset", "ostrel.v0.plane.acks",
                                         "ostrel.v0.agent"};
  VerbJournal journal;
  auto hook = std::make_shared<FakeResetHook>("post", journal, ResetHookResult{.ok = true, .verified = {}});
  struct Case {
    const char* name;
    std::function<void(SessionBuilder&)> declare;
    std::vector<std::string> extra;
  };
  v0::RobotDescription stills = two_joint_robot();
  add_camera(stills, "wrist", 64, 48, 2);
  const Case cases[] = {
      {"nothing extra", [](SessionBuilder&) {}, {}},
      {"a local post-reset", [&](SessionBuilder& b) { b.post_reset(local_reset(hook)); }, {"ostrel.v0.reset.phases"}},
      {"a remote pre-reset", [](SessionBuilder& b) { b.pre_reset(RemoteReset{"tidy", 1'000, {}}); },
       {"ostrel.v0.reset.remote"}},
      {"a remote post-reset", [](SessionBuilder& b) { b.post_reset(RemoteReset{"tidy", 1'000, {}}); },
       {"ostrel.v0.reset.phases", "ostrel.v0.reset.remote"}},
      {"a camera with stills", [&](SessionBuilder& b) { b.robot(stills); }, {"ostrel.v0.obs.stills"}},
      {"a composite space", [](SessionBuilder& b) { b.robot(composite_robot()); }, {"ostrel.v0.parts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBuilder builder("proj-7");
    builder.robot(two_joint_robot());
    c.declare(builder);
    auto session = std::move(builder).build();
    ASSERT_TRUE(session.has_value()) << session.error().message();
    const v0::RegisterRequest& reg = session->register_request();
    std::vector<std::string> expected = base;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(std::vector<std::string>(reg.feature_flags().begin(), reg.feature_flags().end()), expected);
    EXPECT_EQ(reg.project(), "proj-7");
    EXPECT_EQ(reg.client().implementation(), "ostrel-core");
    EXPECT_EQ(reg.client().version(), OSTREL_VERSION);
    EXPECT_EQ(reg.client().platform(), "linux");
    EXPECT_EQ(reg.session_nonce(), session->session_id());
    EXPECT_EQ(session->session_id().size(), 36u);  // hyphenated UUID
    EXPECT_EQ(reg.clock_anchor().monotonic_ns(), 0);
    EXPECT_GT(reg.clock_anchor().unix_ns(), 0);
    EXPECT_TRUE(reg.has_robot());
  }
}

// An empty robot_id becomes the robot's name and an empty cell_id "cell",
// as every record of the session shows.
TEST(SessionBuilderTest, IdentityDefaultsReachTheRecords) {
  struct Case {
    const char* robot_id;
    const char* cell_id;
    const char* recorded_robot;
    const char* recorded_cell;
  };
  const Case cases[] = {{"", "", "arm", "cell"}, {"arm-7", "bay-2", "arm-7", "bay-2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded_robot);
    TempDir tmp;
    v0::RobotDescription robot = two_joint_robot();
    robot.set_robot_id(c.robot_id);
    robot.set_cell_id(c.cell_id);
    auto session = SessionBuilder("proj").robot(robot).recording_dir(tmp.path()).build();
    ASSERT_TRUE(session.has_value());
    auto episode = session->start_episode_with("wave");
    ASSERT_TRUE(episode.has_value()) << episode.error().message();
    session->terminate_episode(episode->id(), fsm::TerminalOutcome::Success, "done");
    session->shutdown();
    const auto lines = read_lines(tmp.path() / "manifest.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("\"robotId\":\"") + c.recorded_robot + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("\"cellId\":\"") + c.recorded_cell + "\""), std::string::npos) << lines[0];
  }
}

TEST(RuntimeErrorTest, Texts) {
  struct Case {
    RuntimeError error;
    const char* text;
  };
  const Case cases[] = {
      {RuntimeError::ResetFailed{"episode entered None instead of READY"},
       "reset failed: episode entered None instead of READY"},
      {RuntimeError::EpisodeActive{}, "an episode is already active (one active episode per session)"},
      {RuntimeError::ShuttingDown{}, "the session is shutting down"},
      {RuntimeError::UnknownCamera{"wr\"ist\n"}, "unknown camera \"wr\\\"ist\\n\" (not declared in the robot's cameras)"},
      {RuntimeError::UnsupportedUplinkEncoding{"top", "H264"},
       "camera \"top\" declares uplink encoding H264 but that codec integration is not implemented yet — declare "
       "rgb8 (raw passthrough) or jpeg instead"},
      {RuntimeError::InvalidUplinkFps{"top", 0}, "camera \"top\" declares an uplink policy with fps 0 (must be > 0)"},
      {RuntimeError::InvalidUplinkFps{"top", -2.5},
       "camera \"top\" declares an uplink policy with fps -2.5 (must be > 0)"},
      {RuntimeError::Media{media::MediaError::topic_not_open("ostrel/v0/teleop/pose")},
       "media plane: data topic \"ostrel/v0/teleop/pose\" is not open"},
      {RuntimeError::Fatal{"spawn bypass pump"}, "spawn bypass pump"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace ostrel::runtime::testing
