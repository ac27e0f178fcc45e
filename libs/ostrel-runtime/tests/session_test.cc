// The reducer on its own thread with the verb thread and the verb-outcome
// pump: a scripted session through the input channel, estop pre-emption, and
// shutdown with a verb blocked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "mcap_read.h"
#include "ostrel/sidecar/mcaprec.h"
#include "ostrel/types/json.h"
#include "ostrel/testing/rig.h"

namespace ostrel::runtime::testing {
namespace {

using fsm::PhaseKind;
using fsm::SubPhase;
using fsm::TerminalOutcome;
using Strings = std::vector<std::string>;

// The mirror shows `id` in `phase` (and sub-phase, in INTERVENTION).
std::function<bool(const Status&)> shows(const char* id, PhaseKind phase, SubPhase sub = SubPhase::Engage) {
  return [id = types::EpisodeId(id), phase, sub](const Status& s) {
    return s.episode_is(id) && s.phase_is(phase) &&
           (phase != PhaseKind::Intervention || s.phase_detail == static_cast<std::uint8_t>(sub));
  };
}

TEST(SessionTest, ScriptedSessionThroughTheInputChannel) {
  Rig rig;
  rig.start();
  rig.task->set("pick");

  rig.inject(in::open("ep-1", rig.now()));
  rig.inject(in::reset_ok(rig.now()));
  ASSERT_TRUE(rig.wait_status(shows("ep-1", PhaseKind::Ready)));
  rig.inject(in::first_tick(rig.now()));

  // A GRANT directive: the hold runs on the verb thread, its outcome comes
  // back through the pump, the minted token through the reducer's own
  // channel; one ack once both inputs were handled.
  auto group = AckGroup::create("grant-1", 2);
  rig.inject(in::grant("c-1", rig.now()), group);
  rig.inject(in::engage("c-1", rig.now()), group);
  ASSERT_TRUE(rig.wait_status(shows("ep-1", PhaseKind::Intervention, SubPhase::Settle)));
  // All three threads have done work by now, so each has named itself.
  const auto names = os_thread_names();
  EXPECT_EQ(names.count("ostrel-reducer"), 1u);
  EXPECT_EQ(names.count("ostrel-verbs"), 1u);
  EXPECT_EQ(names.count("ostrel-verb-out"), 1u);
  EXPECT_TRUE(std::holds_alternative<gate::InterventionPlan>(*rig.gate->plan()));
  ASSERT_EQ(rig.plane->acks().size(), 1u);
  EXPECT_TRUE(rig.plane->acks()[0].accepted());

  rig.inject(in::release("c-1", rig.now()));
  ASSERT_TRUE(rig.wait_status([](const Status& s) { return s.phase_is(PhaseKind::Running) && !s.claim_held; }));
  EXPECT_TRUE(std::holds_alternative<gate::PassthroughPlan>(*rig.gate->plan()));

  // A second intervention, retaken into a successor.
  rig.inject(in::grant("c-2", rig.now()));
  rig.inject(in::engage("c-2", rig.now()));
  ASSERT_TRUE(rig.wait_status(shows("ep-1", PhaseKind::Intervention, SubPhase::Settle)));
  rig.inject(in::retake("c-2", "ep-2", rig.now()));
  ASSERT_TRUE(rig.wait_status(shows("ep-2", PhaseKind::Resetting)));
  rig.inject(in::reset_ok(rig.now()));
  rig.inject(in::first_tick(rig.now()));
  ASSERT_TRUE(rig.wait_status(shows("ep-2", PhaseKind::Running)));

  // The invite-less successor ends through a terminate; an estop follows.
  rig.inject(in::terminate(TerminalOutcome::Success, rig.now()));
  ASSERT_TRUE(rig.wait_status(shows("ep-2", PhaseKind::Terminal)));
  // Events after finalisation (the estop's) reach the plane only.
  const auto events = rig.plane->events();
  rig.inject(in::estop(rig.now()));
  ASSERT_TRUE(rig.journal.wait_for_count(3, kWait));
  rig.shutdown();

  EXPECT_EQ(rig.journal.verbs(), (Strings{"hold", "hold", "estop"}));
  for (const auto& call : rig.journal.calls()) EXPECT_NE(call.thread, std::this_thread::get_id());

  // Each episode's events, in the order the plane got them, are its sidecar
  // events and its MCAP events.
  for (const char* id : {"ep-1", "ep-2"}) {
    SCOPED_TRACE(id);
    Strings sent;
    for (const auto& e : events) {
      if (e.episode_id() == id) sent.push_back(e.SerializeAsString());
    }
    auto sidecar = types::message_from_json<v0::Sidecar>(read_file(rig.file(std::string(id) + ".sidecar.json")));
    ASSERT_TRUE(sidecar.has_value());
    Strings recorded;
    for (const auto& e : sidecar->events()) recorded.push_back(e.SerializeAsString());
    EXPECT_EQ(recorded, sent);
    const McapFile mcap = read_mcap(rig.file(std::string(id) + ".mcap"));
    EXPECT_TRUE(mcap.complete);
    Strings in_mcap;
    for (const auto& e : mcap.decode<v0::EpisodeEvent>(sidecar::kEventsTopic)) in_mcap.push_back(e.SerializeAsString());
    EXPECT_EQ(in_mcap, sent);
    EXPECT_EQ(sidecar->task(), "pick");
  }
  const std::string manifest = read_file(rig.file("manifest.jsonl"));
  EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2);
  EXPECT_NE(manifest.find("TERMINAL_OUTCOME_ABORTED_RETAKE"), std::string::npos);
}

TEST(SessionTest, TimersFireFromTheReducersLoop) {
  Rig rig;
  rig.start();
  fsm::input::OpenEpisode open = in::open("ep-1", rig.now());
  open.agent_invite = fsm::AgentInvite{"sort", 50'000'000};
  const std::int64_t deadline = rig.now() + 50'000'000;
  rig.inject(open);
  ASSERT_TRUE(rig.wait_status(shows("ep-1", PhaseKind::Resetting)));
  rig.advance(1'000'000'000);  // no input: the next 20 ms turn finds the timer due
  ASSERT_TRUE(rig.wait_status(shows("ep-1", PhaseKind::Terminal)));
  const auto events = rig.plane->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().t_ns(), deadline);
}

TEST(SessionTest, EstopWhileASlowSendRunsExecutesNext) {
  Latch latch;
  Rig rig({.registry = [&](VerbJournal& journal) {
    ControlRegistry registry = recording_registry(journal);
    registry.send = std::make_shared<FakeSend>(journal, Behaviour::block(latch));
    return registry;
  }});
  rig.start();
  rig.inject(in::open("ep-1", rig.now()));
  rig.inject(in::reset_ok(rig.now()));
  rig.inject(in::first_tick(rig.now()));
  ASSERT_TRUE(rig.wait_status(shows("ep-1", PhaseKind::Running)));

  // A runtime-driven send is running; more work queues behind it.
  rig.verbs->queue(VerbRequest::send(std::make_shared<types::ActionChunk>()));
  ASSERT_TRUE(rig.journal.wait_for_count(1, kWait));
  rig.verbs->queue(VerbRequest::home());
  rig.verbs->queue(VerbRequest::send(std::make_shared<types::ActionChunk>()));
  rig.inject(in::estop(rig.now()));
  ASSERT_TRUE(rig.wait_status(shows("ep-1", PhaseKind::Terminal)));  // the estop flag is set
  latch.open();
  ASSERT_TRUE(rig.journal.wait_for_count(4, kWait));
  EXPECT_EQ(rig.journal.verbs(), (Strings{"send", "estop", "home", "send"}));
}

TEST(SessionTest, ShutdownWithAVerbBlockedEndsAfterThatCall) {
  Latch latch;
  Rig rig({.registry = [&](VerbJournal& journal) {
    ControlRegistry registry = recording_registry(journal);
    registry.hold = std::make_shared<FakeUnit>("hold", journal, Behaviour::block(latch));
    return registry;
  }});
  rig.start();
  rig.inject(in::open("ep-1", rig.now()));
  rig.inject(in::reset_ok(rig.now()));
  rig.inject(in::first_tick(rig.now()));
  rig.inject(in::grant("c-1", rig.now()));
  rig.inject(in::engage("c-1", rig.now()));
  ASSERT_TRUE(rig.journal.wait_for_count(1, kWait));  // hold is blocked

  // The reducer never waits for a verb: it finalises and ends at once.
  rig.stop_reducer();
  auto sidecar = types::message_from_json<v0::Sidecar>(read_file(rig.file("ep-1.sidecar.json")));
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(sidecar->outcome(), v0::TERMINAL_OUTCOME_UNSPECIFIED);
  EXPECT_TRUE(read_mcap(rig.file("ep-1.mcap")).complete);

  // The rest of the shutdown returns once the blocked call has ended.
  auto rest = std::async(std::launch::async, [&] { rig.shutdown(); });
  EXPECT_EQ(rest.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  latch.open();
  ASSERT_EQ(rest.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(rig.journal.verbs(), Strings{"hold"});
}

}  // namespace
}  // namespace ostrel::runtime::testing
