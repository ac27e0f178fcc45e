#include "ostrel/runtime/mirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace ostrel::runtime {
namespace {

using namespace std::chrono_literals;
using fsm::PhaseKind;

constexpr auto kWait = 10s;

ReducerStatus showing(const char* episode, PhaseKind phase) {
  ReducerStatus s;
  s.episode_id = types::EpisodeId(episode);
  s.phase = static_cast<std::uint8_t>(phase);
  s.gate_mode = 0;
  return s;
}

// The episode shown ended and its files are being written.
ReducerStatus closing(const char* episode, PhaseKind phase) {
  ReducerStatus s = showing(episode, phase);
  s.closing = true;
  return s;
}

TEST(MirrorTest, FreshStatusShowsNothingPublished) {
  Mirror mirror;
  const Status s = mirror.read();
  EXPECT_EQ(s.phase, kNoEpisodePhase);
  EXPECT_EQ(s.gate_mode, kGateModeUnpublished);
  EXPECT_EQ(s.terminal_outcome, kNoOutcome);
  EXPECT_EQ(s.pinned_outcome, kNoOutcome);
  EXPECT_FALSE(s.episode_id.has_value());
  EXPECT_FALSE(s.shutdown);
  EXPECT_EQ(s, Status{});
}

TEST(MirrorTest, ReducerUpdatesAndOtherWritersKeepTheirFields) {
  Mirror mirror;
  mirror.set_features(true, true);
  mirror.set_agent_task({"ep-1", "detail", "ref", 2});
  mirror.update(showing("ep-1", PhaseKind::Running));
  Status s = mirror.read();
  EXPECT_TRUE(s.stills_enabled);
  EXPECT_TRUE(s.parts_enabled);
  ASSERT_TRUE(s.agent_task.has_value());
  EXPECT_EQ(s.agent_task->detail, "detail");
  EXPECT_TRUE(s.phase_is(PhaseKind::Running));

  // The plane pump clearing its flags leaves the reducer's fields alone.
  mirror.set_features(false, false);
  s = mirror.read();
  EXPECT_FALSE(s.stills_enabled);
  EXPECT_TRUE(s.episode_is(types::EpisodeId("ep-1")));
  EXPECT_EQ(static_cast<const ReducerStatus&>(s), showing("ep-1", PhaseKind::Running));
}

// The session's waits, each given a status it must wait on and one that
// releases it.
struct WaitCase {
  const char* name;
  std::function<Status(const Mirror&)> wait;
  ReducerStatus blocks;
  ReducerStatus releases;
};

std::vector<WaitCase> wait_cases() {
  const types::EpisodeId id("ep-2");
  const auto opened = [id](const Mirror& m) {
    return m.wait_until([&](const Status& s) { return Mirror::opened(s, id); });
  };
  return {
      {"settled after the post-reset", [](const Mirror& m) { return m.wait_until(Mirror::settled); },
       showing("ep-1", PhaseKind::PostReset), showing("ep-1", PhaseKind::Terminal)},
      // An episode closing still shows its live phase; the opener waits for
      // the TERMINAL snapshot, whose publication clears the flag.
      {"settled after the close", [](const Mirror& m) { return m.wait_until(Mirror::settled); },
       closing("ep-1", PhaseKind::Running), showing("ep-1", PhaseKind::Terminal)},
      // The previous episode still shown keeps the opener waiting.
      {"opened", opened, showing("ep-1", PhaseKind::Terminal), showing("ep-2", PhaseKind::Ready)},
      {"opened into a failed reset", opened, showing("ep-2", PhaseKind::Resetting),
       showing("ep-2", PhaseKind::Terminal)},
      {"ended", [id](const Mirror& m) { return m.wait_ended(id); }, showing("ep-2", PhaseKind::PostReset),
       showing("ep-2", PhaseKind::Terminal)},
      // Another episode current: the terminate and agent-run waits end.
      {"ended by replacement", [id](const Mirror& m) { return m.wait_ended(id); },
       showing("ep-2", PhaseKind::Intervention), showing("ep-3", PhaseKind::Resetting)},
  };
}

TEST(MirrorTest, WaitsReturnWhenTheirStateIsPublished) {
  for (const WaitCase& c : wait_cases()) {
    SCOPED_TRACE(c.name);
    Mirror mirror;
    mirror.update(c.blocks);
    std::promise<void> entered;
    auto waiter = std::async(std::launch::async, [&] {
      entered.set_value();
      return c.wait(mirror);
    });
    entered.get_future().wait();
    // Unrelated writes wake the waiter without releasing it.
    mirror.set_features(true, false);
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    mirror.update(c.releases);
    ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready);
    const Status s = waiter.get();
    EXPECT_FALSE(s.shutdown);
    EXPECT_EQ(static_cast<const ReducerStatus&>(s), c.releases);
  }
}

TEST(MirrorTest, EveryWaitEndsOnShutdown) {
  for (const WaitCase& c : wait_cases()) {
    SCOPED_TRACE(c.name);
    Mirror mirror;
    mirror.update(c.blocks);
    // A waiter already blocked is woken...
    auto waiter = std::async(std::launch::async, [&] { return c.wait(mirror); });
    mirror.set_shutdown();
    ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(waiter.get().shutdown);
    // ...and a wait begun after shutdown returns at once.
    EXPECT_TRUE(c.wait(mirror).shutdown);
    // Shutdown stays set through later publications.
    mirror.update(c.blocks);
    EXPECT_TRUE(mirror.read().shutdown);
  }
}

TEST(MirrorTest, TimedWaitGivesUpWithoutShutdown) {
  Mirror mirror;
  EXPECT_FALSE(mirror.wait_until_for([](const Status& s) { return s.claim_held; }, 1ms).has_value());
  mirror.set_shutdown();
  const auto s = mirror.wait_until_for([](const Status& s) { return s.claim_held; }, kWait);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->shutdown);
}

}  // namespace
}  // namespace ostrel::runtime
