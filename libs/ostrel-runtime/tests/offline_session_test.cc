// Whole offline sessions on their own threads: the reset pipeline, an
// intervention through a caller stall and back, retake successors, the
// tripwires, and the threads a session runs and joins. Everything is read
// back from the recording directory afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "mcap_read.h"
#include "ostrel/types/json.h"
#include "ostrel/runtime/session_testing.h"
#include "ostrel/sidecar/mcaprec.h"
#include "session_fixtures.h"

namespace ostrel::runtime::testing {
namespace {

using fsm::GateMode;
using fsm::PhaseKind;
using fsm::TerminalOutcome;
using Strings = std::vector<std::string>;

v0::Sidecar read_sidecar(const std::filesystem::path& path) {
  auto sidecar = types::message_from_json<v0::Sidecar>(read_file(path));
  EXPECT_TRUE(sidecar.has_value()) << path;
  return sidecar.value_or(v0::Sidecar());
}

std::vector<v0::EpisodeEvent> events_of(const v0::Sidecar& sidecar) {
  return {sidecar.events().begin(), sidecar.events().end()};
}

// The gate modes the events switch to, in order.
Strings gate_changes(const std::vector<v0::EpisodeEvent>& events) {
  Strings out;
  for (const auto& e : events) {
    if (e.has_gate()) out.push_back(v0::GateMode_Name(e.gate().to()).substr(10));
  }
  return out;
}

// The states the events move to, in order.
Strings states(const std::vector<v0::EpisodeEvent>& events) {
  Strings out;
  for (const auto& e : events) {
    if (e.has_state()) out.push_back(v0::EpisodeState_Name(e.state().to()).substr(14));
  }
  return out;
}

std::vector<v0::ActionChunk> actions_from(const McapFile& file, std::string_view source) {
  std::vector<v0::ActionChunk> out;
  for (const auto& chunk : file.decode<v0::ActionChunk>(sidecar::kActionsTopic)) {
    if (chunk.source_id() == source) out.push_back(chunk);
  }
  return out;
}

// One session through everything an offline session does: a failing and a
// passing pre-reset, the first tick, an engage, a caller stall with the
// runtime driving send, the caller back, a release, a post-reset and the
// end; then the records.
TEST(OfflineSessionTest, EverythingReachesTheRecords) {
  TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "recordings";
  VerbJournal journal;
  auto pre = std::make_shared<FakeResetHook>("pre", journal, ResetHookResult{.ok = true, .verified = true});
  auto failing = std::make_shared<FakeResetHook>("pre-fail", journal, ResetHookResult{.ok = false, .verified = {}});
  auto post = std::make_shared<FakeResetHook>("post", journal, ResetHookResult{.ok = true, .verified = {}});
  auto built = SessionBuilder("proj")
                   .robot(two_joint_robot())
                   .control(recording_registry(journal))
                   .recording_dir(dir)
                   .pre_reset(local_reset(pre))
                   .post_reset(local_reset(post))
                   .build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  Session session = std::move(*built);

  // A pre-reset that fails ends its episode before it was ready.
  auto failed = session.start_episode_with("first try", EpisodeOptions{.pre_reset = local_reset(failing)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<RuntimeError::ResetFailed>());
  EXPECT_EQ(failed.error().message(), "reset failed: episode entered Some(Terminal(Abort)) instead of READY");
  const types::EpisodeId failed_id = *session.status().episode_id;

  auto opened = session.start_episode_with("pick the cube");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Episode& episode = *opened;
  EXPECT_TRUE(session.status().phase_is(PhaseKind::Ready));

  const std::vector<double> action = {0.1, 0.2};
  const std::vector<double> obs = {0.3, 0.4};
  EXPECT_EQ(episode.gate(action, std::nullopt, obs).kind(), "pass");
  ASSERT_TRUE(wait_for_status(session, phase_is(PhaseKind::Running)));

  // Engage: the hold runs, the lease moves, the gate turns to INTERVENTION.
  SessionTesting::grant_and_engage(session, types::ClaimId("claim-1"), "teleop", types::ActorKind::Teleoperator);
  ASSERT_TRUE(tick_until(episode, action, gate_mode_is(GateMode::Intervention), nullptr, obs));

  // The caller goes silent with intervention steps queued: after 500 ms the
  // gate turns to BYPASS and the runtime sends due steps itself.
  constexpr int kSteps = 500;
  SessionTesting::push_intervention_chunk(session, joint_chunk(1, kSteps, 1, 1'000'000));
  ASSERT_TRUE(wait_for_status(session, gate_mode_is(GateMode::Bypass)));
  const auto sends = [&] {
    const Strings verbs = journal.verbs();
    return std::count(verbs.begin(), verbs.end(), "send");
  };
  ASSERT_TRUE(journal.wait_for_count(journal.count() + 10, kWait));

  // The caller is back: its ticks are no-ops until the gate returns to
  // INTERVENTION, then they substitute the remaining steps.
  std::set<std::string> kinds;
  ASSERT_TRUE(tick_until(episode, action, gate_mode_is(GateMode::Intervention),
                         [&](const gate::GateDecision& d) { kinds.insert(std::string(d.kind())); }, obs));
  const auto dispatched_by_runtime = sends();
  for (int i = 0; i < 5; ++i) {
    kinds.insert(std::string(episode.gate(action, std::nullopt, obs).kind()));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(kinds.contains("substitute"));

  // Release: back to the caller's own actions.
  SessionTesting::release_claim(session, types::ClaimId("claim-1"));
  ASSERT_TRUE(tick_until(episode, action,
                         [](const Status& s) { return gate_mode_is(GateMode::Passthrough)(s) && !s.claim_held; },
                         nullptr, obs));
  EXPECT_EQ(episode.gate(action, std::nullopt, obs).kind(), "pass");

  // The end runs the post-reset on the reset pump, then the episode is over.
  session.terminate_episode(episode.id(), TerminalOutcome::Success, "placed");
  Status end = session.status();
  EXPECT_TRUE(end.phase_is(PhaseKind::Terminal));
  EXPECT_EQ(end.terminal_outcome, static_cast<std::uint8_t>(TerminalOutcome::Success));
  EXPECT_EQ(episode.records_dropped(), 0u);
  session.shutdown();
  EXPECT_EQ(sends(), dispatched_by_runtime);  // nothing sent after the caller came back

  // The verbs and hooks, in order.
  const auto calls = journal.calls();
  Strings order;
  for (const auto& call : calls) {
    if (order.empty() || order.back() != call.verb) order.push_back(call.verb);
  }
  EXPECT_EQ(order, (Strings{"pre-fail", "pre", "hold", "send", "post"}));
  EXPECT_EQ(calls.front().task, "first try");
  EXPECT_EQ(calls.back().task, "pick the cube");
  // Sends carry the steps in order, numbered from 1, as the pump's own.
  std::vector<double> sent;  // the first value of each step sent
  for (const auto& call : calls) {
    if (call.verb != "send") continue;
    SCOPED_TRACE(sent.size());
    EXPECT_EQ(call.chunk->source_id.view(), "ostrel.bypass-pump");
    EXPECT_EQ(call.chunk->seq, sent.size() + 1);
    EXPECT_EQ(call.chunk->provenance.provenance, types::Provenance::teleop());
    ASSERT_EQ(call.chunk->steps.size(), 1u);
    sent.push_back(call.chunk->steps[0].values[0]);
  }
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_EQ(sent.front(), 1);  // the chunk's first step

  // The manifest: both episodes, in order.
  const Strings manifest = read_lines(dir / "manifest.jsonl");
  ASSERT_EQ(manifest.size(), 2u);
  EXPECT_NE(manifest[0].find("TERMINAL_OUTCOME_ABORT"), std::string::npos);
  EXPECT_NE(manifest[1].find("TERMINAL_OUTCOME_SUCCESS"), std::string::npos);
  EXPECT_NE(manifest[1].find("\"task\":\"pick the cube\""), std::string::npos);

  // The failed episode's record.
  const v0::Sidecar aborted = read_sidecar(dir / (failed_id.str() + ".sidecar.json"));
  EXPECT_EQ(aborted.outcome(), v0::TERMINAL_OUTCOME_ABORT);
  EXPECT_EQ(states(events_of(aborted)), (Strings{"RESETTING", "TERMINAL"}));
  EXPECT_TRUE(read_mcap(dir / (failed_id.str() + ".mcap")).complete);

  // The episode's record: every step of it, in order.
  const v0::Sidecar record = read_sidecar(dir / (episode.id().str() + ".sidecar.json"));
  EXPECT_EQ(record.outcome(), v0::TERMINAL_OUTCOME_SUCCESS);
  EXPECT_EQ(record.task(), "pick the cube");
  EXPECT_EQ(record.session_id(), session.session_id());
  EXPECT_TRUE(record.post_reset_declared());
  EXPECT_FALSE(record.post_reset_failed());
  EXPECT_TRUE(record.post_reset_result().ok());
  const auto events = events_of(record);
  EXPECT_EQ(states(events), (Strings{"RESETTING", "READY", "RUNNING", "INTERVENTION", "RUNNING", "POST_RESET",
                                     "TERMINAL"}))
      << ::testing::PrintToString(summaries(events));
  EXPECT_EQ(gate_changes(events), (Strings{"INTERVENTION", "BYPASS", "INTERVENTION", "PASSTHROUGH"}))
      << ::testing::PrintToString(summaries(events));

  // The MCAP file holds the same events, the runtime's sends and the ticks.
  const McapFile mcap = read_mcap(dir / (episode.id().str() + ".mcap"));
  ASSERT_TRUE(mcap.complete);
  const auto mcap_events = mcap.decode<v0::EpisodeEvent>(sidecar::kEventsTopic);
  ASSERT_EQ(mcap_events.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(mcap_events[i].SerializeAsString(), events[i].SerializeAsString()) << i;
  }
  const auto bypass = actions_from(mcap, "ostrel.bypass-pump");
  ASSERT_EQ(static_cast<std::int64_t>(bypass.size()), dispatched_by_runtime);
  for (std::size_t i = 0; i < bypass.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bypass[i].seq(), i + 1);
    ASSERT_EQ(bypass[i].actions_size(), 1);
    EXPECT_EQ(bypass[i].actions(0).joint_position().values(0), sent[i]);
    EXPECT_EQ(bypass[i].provenance().kind(), v0::PROVENANCE_KIND_TELEOP);
  }
  const auto recorded_ticks = actions_from(mcap, "ostrel.gate");
  EXPECT_EQ(recorded_ticks.size(), episode.tick_count());  // every tick, none dropped
  std::map<std::string, int> ticks;  // by what the tick recorded
  for (const auto& chunk : recorded_ticks) {
    ASSERT_EQ(chunk.actions_size(), 1);
    if (chunk.actions(0).has_noop()) {
      ++ticks[v0::NoopReason_Name(chunk.actions(0).noop().reason())];
    } else {
      ++ticks[v0::ProvenanceKind_Name(chunk.provenance().kind())];
    }
  }
  EXPECT_GT(ticks["PROVENANCE_KIND_POLICY"], 0) << ::testing::PrintToString(ticks);
  EXPECT_GT(ticks["PROVENANCE_KIND_TELEOP"], 0) << ::testing::PrintToString(ticks);
  EXPECT_GT(ticks["NOOP_REASON_BYPASS_ACTIVE"], 0) << ::testing::PrintToString(ticks);
  EXPECT_GT(ticks["NOOP_REASON_HOLD_ACTIVE"], 0) << ::testing::PrintToString(ticks);
  EXPECT_FALSE(mcap.decode<v0::ObservationUpdate>(sidecar::kObservationsTopic).empty());
}

// A retake opens a born-claimed successor without a session-handle call;
// the reset pump runs its pre-reset (the session's hook, with the task in
// force) exactly once.
TEST(OfflineSessionTest, RetakeSuccessorGetsItsPreResetFromTheResetPump) {
  TempDir tmp;
  VerbJournal journal;
  auto hook = std::make_shared<ThreadNameHook>(ResetHookResult{.ok = true, .verified = true});
  auto built = SessionBuilder("proj")
                   .robot(two_joint_robot())
                   .control(recording_registry(journal))
                   .recording_dir(tmp.path())
                   .pre_reset(local_reset(hook))
                   .build();
  ASSERT_TRUE(built.has_value());
  Session session = std::move(*built);
  auto episode = session.start_episode_with("sort");
  ASSERT_TRUE(episode.has_value());
  const std::vector<double> action = {0, 0};
  ASSERT_TRUE(tick_until(*episode, action, phase_is(PhaseKind::Running)));
  SessionTesting::grant_and_engage(session, types::ClaimId("claim-1"), "teleop", types::ActorKind::Teleoperator);
  ASSERT_TRUE(tick_until(*episode, action, [](const Status& s) {
    return s.phase_is(PhaseKind::Intervention) && s.phase_detail == static_cast<std::uint8_t>(fsm::SubPhase::Settle);
  }));

  const types::EpisodeId successor("ep-successor");
  SessionTesting::inject(session, fsm::input::Retake{.t_ns = 0, .claim_id = types::ClaimId("claim-1"),
                                    .successor_episode_id = successor, .actor_kind = types::ActorKind::Teleoperator});
  ASSERT_TRUE(wait_for_status(session, [&](const Status& s) {
    return s.episode_is(successor) && !s.phase_is(PhaseKind::Resetting);
  }));
  EXPECT_TRUE(session.status().claim_held);
  EXPECT_EQ(hook->threads(), (Strings{ingest::current_thread_name(), "ostrel-reset-ho"}));
  EXPECT_TRUE(session.episode_done(episode->id()));

  session.shutdown();
  const v0::Sidecar record = read_sidecar(tmp.path() / "ep-successor.sidecar.json");
  EXPECT_TRUE(record.born_claimed());
  EXPECT_EQ(record.task(), "sort");
  EXPECT_EQ(record.retake().parent_episode_id(), episode->id().str());
}

// A joint-limit tripwire requests HOLD once per crossing. Two witnesses show
// that the evaluator looked again: a staleness tripwire (RESUME) fires once
// the caller stops ticking, and a band around the inner position (HOME)
// fires while the joint is back inside.
TEST(OfflineSessionTest, JointLimitTripwireRequestsHoldOncePerCrossing) {
  VerbJournal journal;
  std::vector<tripwire::Tripwire> tripwires = {
      {.name = "limits", .verb = types::Verb::Hold,
       .condition = tripwire::JointLimitMargin{.margin = 0.1, .limits = {{-1, 1}, {-1, 1}}}},
      {.name = "stale", .verb = types::Verb::Resume, .condition = tripwire::ObservationStale{50'000'000}},
      {.name = "inside", .verb = types::Verb::Home,
       .condition = tripwire::JointLimitMargin{.margin = 0, .limits = {{0.5, 1.5}}}},
  };
  auto built = SessionBuilder("proj")
                   .robot(two_joint_robot())
                   .control(recording_registry(journal))
                   .tripwires(std::move(tripwires))
                   .build();
  ASSERT_TRUE(built.has_value());
  Session session = std::move(*built);
  auto episode = session.start_episode_with("reach");
  ASSERT_TRUE(episode.has_value());

  const auto count = [&](const char* verb) {
    const Strings verbs = journal.verbs();
    return std::count(verbs.begin(), verbs.end(), verb);
  };
  const auto tick_at = [&](double position, const char* verb, long n) {
    const std::vector<double> action = {0, 0};
    const std::vector<double> obs = {position, 0};
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (count(verb) < n && std::chrono::steady_clock::now() < deadline) {
      episode->gate(action, std::nullopt, obs);
      std::this_thread::sleep_for(1ms);
    }
    return count(verb) >= n;
  };
  const auto silent_until = [&](const char* verb, long n) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (count(verb) < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return count(verb) >= n;
  };

  ASSERT_TRUE(tick_at(0.95, "hold", 1));   // outside the band: one request
  ASSERT_TRUE(silent_until("resume", 1));  // evaluated again, much later
  EXPECT_EQ(count("hold"), 1);
  ASSERT_TRUE(tick_at(0.0, "home", 1));    // back inside: re-armed
  EXPECT_EQ(count("hold"), 1);
  ASSERT_TRUE(tick_at(-0.95, "hold", 2));  // the next crossing, the other side
  ASSERT_TRUE(silent_until("resume", 2));
  EXPECT_EQ(count("hold"), 2);
  EXPECT_EQ(count("home"), 1);
}

// While a session runs, the operating system shows its threads under their
// names cut to 15 bytes; shutdown joins every one of them.
TEST(OfflineSessionTest, ThreadNamesAndShutdownJoinsEveryThread) {
  const auto before = session_threads();
  VerbJournal journal;
  auto built = SessionBuilder("proj")
                   .robot(two_joint_robot())
                   .control(recording_registry(journal))
                   .tripwires({{.name = "stale", .verb = types::Verb::Hold,
                                .condition = tripwire::ObservationStale{1'000'000'000}}})
                   .build();
  ASSERT_TRUE(built.has_value());
  const std::map<std::string, int> expected = {{"ostrel-bypass-p", 1}, {"ostrel-reducer", 1},
                                               {"ostrel-reset-ho", 1}, {"ostrel-tripwire", 1},
                                               {"ostrel-verb-out", 1}, {"ostrel-verbs", 1}};
  // Each thread names itself as it starts.
  std::map<std::string, int> running;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  do {
    running = session_threads();
    for (const auto& [name, n] : before) running[name] -= n;
    std::erase_if(running, [](const auto& entry) { return entry.second == 0; });
  } while (running != expected && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(running, expected);
  built->shutdown();
  EXPECT_EQ(session_threads(), before);
}

}  // namespace
}  // namespace ostrel::runtime::testing
