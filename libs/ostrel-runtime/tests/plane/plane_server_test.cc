// Whole sessions against the local control plane (tests/controlplane/devplane),
// a separate process on 127.0.0.1: registration, directives and their acks,
// intervention chunks into the caller's tick, TLS, a refused token, a plane
// that stalls, and one that is killed mid-episode and comes back.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/testing/devplane.h"
#include "ostrel/controlplane/flags.h"
#include "ostrel/controlplane/grpc.h"
#include "ostrel/runtime/session_testing.h"
#include "ostrel/types/json.h"
#include "plane_messages.h"
#include "session_fixtures.h"

namespace ostrel::runtime::testing {
namespace {

using controlplane::test::DevPlane;
using controlplane::test::PlaneRecord;
using fsm::PhaseKind;
using fsm::SubPhase;
using google::protobuf::util::MessageDifferencer;
using Strings = std::vector<std::string>;
namespace flags = controlplane::flags;

// -------------------------------------------------------------- reading

std::vector<v0::GateClientMessage> gate_messages(const std::vector<PlaneRecord>& records) {
  std::vector<v0::GateClientMessage> out;
  for (const PlaneRecord& r : records) {
    if (r.rpc == "GateActions" && r.kind == "message") out.push_back(r.as<v0::GateClientMessage>());
  }
  return out;
}

std::vector<v0::EpisodeEvent> events_of(const std::vector<v0::GateClientMessage>& msgs) {
  std::vector<v0::EpisodeEvent> out;
  for (const auto& m : msgs) {
    if (m.has_event()) out.push_back(m.event());
  }
  return out;
}

Strings acks_of(const std::vector<v0::GateClientMessage>& msgs) {
  Strings out;
  for (const auto& m : msgs) {
    if (m.has_ack()) {
      out.push_back(m.ack().directive_id() + (m.ack().accepted() ? " accepted" : " rejected: " + m.ack().reason()));
    }
  }
  return out;
}

// The episode's sidecar events. The record is written just after the mirror
// shows the episode TERMINAL, so this waits for the file.
std::vector<v0::EpisodeEvent> sidecar_events(const std::filesystem::path& dir, const types::EpisodeId& id) {
  const std::filesystem::path path = dir / (id.str() + ".sidecar.json");
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  auto sidecar = types::message_from_json<v0::Sidecar>(read_file(path));
  EXPECT_TRUE(sidecar.has_value()) << id;
  if (!sidecar) return {};
  return {sidecar->events().begin(), sidecar->events().end()};
}

bool same_events(const std::vector<v0::EpisodeEvent>& a, const std::vector<v0::EpisodeEvent>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return MessageDifferencer::Equals(x, y); });
}

int validation_faults(const std::vector<v0::EpisodeEvent>& events) {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [](const v0::EpisodeEvent& e) {
    return e.has_fault() && e.fault().kind() == v0::FAULT_KIND_VALIDATION_ERROR;
  }));
}

// The judge id of a judgment event, or "".
std::string judge_of(const v0::EpisodeEvent& e) { return e.has_judgment() ? e.judgment().judgment().judge_id() : ""; }

// --------------------------------------------------------------- session

// A two-joint arm with a camera that declares stills, so the session
// declares "ostrel.v0.obs.stills" and the mirror shows when a plane
// accepted it (the connection is registered).
v0::RobotDescription plane_robot() {
  v0::RobotDescription robot = two_joint_robot();
  add_camera(robot, "wrist", 4, 4, 1);
  return robot;
}

class PlaneSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!controlplane::test::devplane_available()) GTEST_SKIP() << "no test interpreter at " << OSTREL_TEST_PYTHON;
  }

  Session build(const std::string& url, std::optional<std::string> token = std::nullopt,
                const std::function<void(SessionBuilder&)>& more = nullptr) {
    SessionBuilder builder("plane-tests");
    builder.robot(plane_robot())
        .control(recording_registry(journal_))
        .recording_dir(dir_.path())
        .transport(controlplane::connect(controlplane::GrpcConfig{url, std::move(token)}));
    if (more) more(builder);
    auto built = builder.build();
    EXPECT_TRUE(built.has_value()) << built.error().message();
    return std::move(*built);
  }

  // Waits until the plane's register response reached the session.
  static bool registered(const Session& session) {
    return wait_for_status(session, [](const Status& s) { return s.stills_enabled; });
  }

  // A running episode.
  static std::optional<Episode> running(const Session& session) {
    auto episode = session.start_episode_with("pick");
    EXPECT_TRUE(episode.has_value()) << episode.error().message();
    if (!episode) return std::nullopt;
    const double zero[] = {0, 0};
    EXPECT_TRUE(tick_until(*episode, zero, phase_is(PhaseKind::Running)));
    return std::move(*episode);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  VerbJournal journal_;
  TempDir dir_;
};

// The register request arrives unchanged, first, with the token: the
// session's flags, its clock anchor and its id as the nonce.
TEST_F(PlaneSessionTest, RegisterCarriesTheSessionsDeclaration) {
  auto plane = DevPlane::start({"--token", "t0k"});
  ASSERT_TRUE(plane);
  Session session = build(plane->url(), "t0k", [](SessionBuilder& b) {
    b.post_reset(local_reset(std::make_shared<ThreadNameHook>(ResetHookResult{.ok = true, .verified = true})));
  });
  ASSERT_TRUE(registered(session));
  auto registers = plane->wait("Register", "message", 1);
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].authorization, "Bearer t0k");
  const auto reg = registers[0].as<v0::RegisterRequest>();
  EXPECT_TRUE(MessageDifferencer::Equals(reg, session.register_request())) << reg.ShortDebugString();
  EXPECT_EQ(reg.session_nonce(), session.session_id());
  EXPECT_EQ(Strings(reg.feature_flags().begin(), reg.feature_flags().end()),
            (Strings{"ostrel.v0.core", "ostrel.v0.reset", "ostrel.v0.plane.acks", "ostrel.v0.agent",
                     "ostrel.v0.reset.phases", "ostrel.v0.obs.stills"}));
  EXPECT_EQ(reg.client().implementation(), "ostrel-core");
  EXPECT_EQ(reg.robot().name(), "arm");
  const std::int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  EXPECT_LT(std::abs(wall - reg.clock_anchor().unix_ns()), 60'000'000'000);

  auto episode = running(session);
  ASSERT_TRUE(episode);
  auto events = plane->wait("GateActions", "message", 1);
  ASSERT_FALSE(events.empty());
  EXPECT_LT(registers[0].seq, events[0].seq);
}

// One directed episode: malformed directives, a grant, the plane's chunk in
// the caller's tick, wrong-width chunks under two claims, a release, a
// terminate; then a grant the state machine refuses. The plane gets every
// event in emission order (the sidecar's) and one ack per directive with an
// id.
TEST_F(PlaneSessionTest, DirectivesAcksAndChunksThroughARealSession) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  Session session = build(plane->url());
  ASSERT_TRUE(registered(session));
  auto episode = running(session);
  ASSERT_TRUE(episode);
  const double zero[] = {0, 0};

  // Nothing to act on: no inputs, no acks.
  plane->send(claim_directive(v0::CLAIM_DIRECTIVE_KIND_GRANT, std::nullopt, "x-1"));
  plane->send(claim_directive(9, claim_pb("c-9"), "x-2"));
  plane->send(v0::GateServerMessage());

  plane->send(claim_directive(v0::CLAIM_DIRECTIVE_KIND_GRANT, claim_pb("c-1"), "g-1"));
  ASSERT_TRUE(tick_until(*episode, zero, [](const Status& s) {
    return s.phase_is(PhaseKind::Intervention) && s.phase_detail == static_cast<std::uint8_t>(SubPhase::Settle) &&
           s.gate_mode == static_cast<std::uint8_t>(fsm::GateMode::Intervention);
  }));

  // The plane's chunk comes out of the caller's tick, step by step.
  plane->send(chunk_msg(joint_chunk(1, 3, 1, 5'000'000)));
  std::vector<std::vector<double>> substituted;
  ASSERT_TRUE(tick_until(
      *episode, zero, [&](const Status&) { return substituted.size() >= 3; },
      [&](const gate::GateDecision& d) {
        if (const auto* s = std::get_if<gate::GateDecision::Substitute>(&d.decision)) {
          std::vector<double> v(s->action.values.begin(), s->action.values.end());
          if (substituted.empty() || substituted.back() != v) substituted.push_back(v);
        }
      }));
  EXPECT_EQ(substituted, (std::vector<std::vector<double>>{{1, -1}, {2, -2}, {3, -3}}));

  // Two wrong-width chunks under one claim: one report. A new claim re-arms it.
  plane->send(chunk_msg(joint_chunk(2, 2, 1, 0, 5)));
  plane->send(chunk_msg(joint_chunk(3, 2, 1, 0, 5)));
  plane->send(claim_directive(v0::CLAIM_DIRECTIVE_KIND_RELEASE, claim_pb("c-1"), "r-1"));
  ASSERT_TRUE(tick_until(*episode, zero, [](const Status& s) { return s.phase_is(PhaseKind::Running) && !s.claim_held; }));
  plane->send(claim_directive(v0::CLAIM_DIRECTIVE_KIND_GRANT, claim_pb("c-2")));  // no id: no ack
  ASSERT_TRUE(tick_until(*episode, zero, phase_is(PhaseKind::Intervention)));
  plane->send(chunk_msg(joint_chunk(4, 2, 1, 0, 5)));

  v0::GateServerMessage terminate;
  terminate.mutable_episode()->set_kind(v0::EPISODE_DIRECTIVE_KIND_TERMINATE);
  terminate.mutable_episode()->set_outcome(v0::TERMINAL_OUTCOME_SUCCESS);
  terminate.mutable_episode()->set_reason("plane is satisfied");
  terminate.mutable_episode()->set_directive_id("t-1");
  plane->send(terminate);
  ASSERT_TRUE(tick_until(*episode, zero, phase_is(PhaseKind::Terminal)));

  // A grant before the next episode's first tick: the engage is refused, and
  // the ack says why.
  auto second = session.start_episode_with("again");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  plane->send(claim_directive(v0::CLAIM_DIRECTIVE_KIND_GRANT, claim_pb("c-3"), "g-2"));

  const Strings expected_acks = {"g-1 accepted", "r-1 accepted", "t-1 accepted",
                                 "g-2 rejected: engage outside RUNNING (E7)"};
  std::vector<v0::GateClientMessage> msgs;
  for (int i = 0; i < 100 && acks_of(msgs).size() < expected_acks.size(); ++i) {
    msgs = gate_messages(plane->wait("GateActions", "message", 1'000'000, 0.2));
  }
  EXPECT_EQ(acks_of(msgs), expected_acks);

  const std::vector<v0::EpisodeEvent> recorded = sidecar_events(dir(), episode->id());
  std::vector<v0::EpisodeEvent> first_episode;
  for (const auto& e : events_of(msgs)) {
    if (e.episode_id() == episode->id().str()) first_episode.push_back(e);
  }
  EXPECT_TRUE(same_events(first_episode, recorded)) << first_episode.size() << " events at the plane, "
                                                    << recorded.size() << " in the sidecar";
  EXPECT_EQ(validation_faults(recorded), 2);
  // The grant's ack follows the engage's events.
  const auto ack_at = std::find_if(msgs.begin(), msgs.end(), [](const auto& m) { return m.has_ack(); });
  const auto claim_at = std::find_if(msgs.begin(), msgs.end(), [](const auto& m) {
    return m.has_event() && m.event().has_claim();
  });
  EXPECT_LT(claim_at, ack_at);
}

TEST_F(PlaneSessionTest, NoAcksWhenThePlaneDidNotAcceptThem) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  plane->call("accept_flags", R"("flags": ["ostrel.v0.core", "ostrel.v0.obs.stills"])");
  Session session = build(plane->url());
  ASSERT_TRUE(registered(session));
  auto episode = running(session);
  ASSERT_TRUE(episode);
  plane->send(claim_directive(v0::CLAIM_DIRECTIVE_KIND_GRANT, claim_pb("c-1"), "g-1"));
  const double zero[] = {0, 0};
  ASSERT_TRUE(tick_until(*episode, zero, phase_is(PhaseKind::Intervention)));
  session.terminate_episode(episode->id(), fsm::TerminalOutcome::Success, "done");
  const std::size_t recorded = sidecar_events(dir(), episode->id()).size();
  const auto msgs = gate_messages(plane->wait("GateActions", "message", static_cast<int>(recorded)));
  EXPECT_EQ(events_of(msgs).size(), recorded);
  EXPECT_TRUE(acks_of(msgs).empty());
}

// "https://" verifies the plane against the gRPC stack's root certificates,
// here the test CA through the stack's own override.
TEST_F(PlaneSessionTest, HttpsWithTheTestCertificateAuthority) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  const std::filesystem::path ca = dir() / "ca";
  const std::string make_ca = std::string("PYTHONPATH=") + OSTREL_DEVPLANE_DIR + " " + OSTREL_TEST_PYTHON +
                              " -m devplane.testca " + ca.string() + " >/dev/null";
  ASSERT_EQ(std::system(make_ca.c_str()), 0);
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (ca / "ca.pem").c_str(), 1);
  auto plane = DevPlane::start({"--tls-cert", (ca / "server.pem").string(), "--tls-key", (ca / "server.key").string()});
  ASSERT_TRUE(plane);
  Session session = build(plane->url("https"), "tls-token");
  ASSERT_TRUE(registered(session));
  auto episode = running(session);
  ASSERT_TRUE(episode);
  auto events = plane->wait("GateActions", "message", 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(plane->wait("Register", "message", 1).at(0).authorization, "Bearer tls-token");
}

// A plane that refuses the token never hears from the session, which runs
// and records offline.
TEST_F(PlaneSessionTest, ARefusedTokenLeavesTheSessionRunningOffline) {
  auto plane = DevPlane::start({"--token", "right"});
  ASSERT_TRUE(plane);
  Session session = build(plane->url(), "wrong");
  ASSERT_EQ(plane->wait("GateActions", "rejected", 1).size(), 1u);
  auto episode = running(session);
  ASSERT_TRUE(episode);
  session.terminate_episode(episode->id(), fsm::TerminalOutcome::Success, "done");
  EXPECT_FALSE(sidecar_events(dir(), episode->id()).empty());
  EXPECT_FALSE(session.status().stills_enabled);
  for (const PlaneRecord& r : plane->records()) {
    SCOPED_TRACE(r.rpc + " " + r.kind);
    EXPECT_EQ(r.kind, "rejected");
  }
  session.shutdown();
}

// Ticks the episode every millisecond on a thread of its own until stopped.
class Ticker {
 public:
  explicit Ticker(Episode& episode)
      : thread_([this, &episode] {
          const double zero[] = {0, 0};
          while (!stop_.load(std::memory_order_relaxed)) {
            episode.gate(zero);
            ticks_.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Ticker() {
    // Relaxed: the flag carries no data; join() orders the rest.
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  // Relaxed: a progress count, read for its value alone.
  std::uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> ticks_{0};
  std::thread thread_;
};

// Judgments labelled "j-<n>": events the test can emit at will and find
// again at the plane and in the sidecar.
class Judge {
 public:
  explicit Judge(const Session& session) : session_(session) {}
  void operator()() {
    const std::int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    SessionTesting::inject(session_,
                           fsm::input::JudgmentReceived{.t_ns = wall - session_.register_request().clock_anchor().unix_ns(),
                                                        .judge_id = "j-" + std::to_string(next_++),
                                                        .passed = true});
  }
  int next() const { return next_; }

 private:
  const Session& session_;
  int next_ = 0;
};

// The plane stops reading and writing but keeps the connection: the robot
// keeps ticking, session calls do not wait for it, and once it reads again
// it gets every event once, in order.
TEST_F(PlaneSessionTest, AStalledPlaneHoldsNothingUp) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  Session session = build(plane->url());
  ASSERT_TRUE(registered(session));
  auto episode = running(session);
  ASSERT_TRUE(episode);
  {
    Ticker ticker(*episode);
    Judge judge(session);
    plane->call("stall", R"("on": true)");
    const std::uint64_t before = ticker.ticks();
    for (int i = 0; i < 200; ++i) {
      judge();
      std::this_thread::sleep_for(1ms);
    }
    session.terminate_episode(episode->id(), fsm::TerminalOutcome::Success, "done");
    EXPECT_GT(ticker.ticks(), before + 50);
  }
  const std::vector<v0::EpisodeEvent> recorded = sidecar_events(dir(), episode->id());
  plane->call("stall", R"("on": false)");
  const auto msgs = gate_messages(plane->wait("GateActions", "message", static_cast<int>(recorded.size())));
  EXPECT_TRUE(same_events(events_of(msgs), recorded));
}

// The plane is killed (SIGKILL) mid-episode while the robot ticks and emits,
// and restarted on the same port. Every event emitted after the session saw
// the connection drop reaches the new plane exactly once, in order, after
// the register request; in fact the new plane's events are a contiguous tail
// of the sidecar's. Events queued on the dying connection may be lost: the
// count is printed.
TEST_F(PlaneSessionTest, APlaneKilledMidEpisodeGetsEverythingAfterTheDropOnceInOrder) {
  const std::string record_file = (dir() / "first-plane.jsonl").string();
  auto plane = DevPlane::start({"--record-file", record_file});
  ASSERT_TRUE(plane);
  const int port = plane->port();
  Session session = build(plane->url());
  ASSERT_TRUE(registered(session));
  auto episode = running(session);
  ASSERT_TRUE(episode);
  Judge judge(session);
  int kill_at = 0, drop_seen_at = 0, outage_end = 0;
  {
    Ticker ticker(*episode);
    for (int i = 0; i < 200; ++i) {
      judge();
      std::this_thread::sleep_for(1ms);
    }
    plane->kill();
    kill_at = judge.next();
    for (int i = 0; i < 10'000 && session.status().plane_connected; ++i) {
      judge();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(session.status().plane_connected);
    drop_seen_at = judge.next();
    for (int i = 0; i < 300; ++i) {  // well within the offline buffer
      judge();
      std::this_thread::sleep_for(2ms);
    }
    const std::uint64_t ticks = ticker.ticks();
    plane = DevPlane::start({"--port", std::to_string(port)});
    ASSERT_TRUE(plane);
    // The client retries on its backoff schedule (1 s, then 4 s).
    bool back = false;
    for (int i = 0; i < 600 && !back; ++i) {
      const Status s = session.status();
      back = s.plane_connected && s.stills_enabled;
      if (!back) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(back);
    outage_end = judge.next();
    EXPECT_GT(ticker.ticks(), ticks);  // the robot kept ticking
    for (int i = 0; i < 100; ++i) {
      judge();
      std::this_thread::sleep_for(1ms);
    }
    session.terminate_episode(episode->id(), fsm::TerminalOutcome::Success, "done");
  }
  const std::vector<v0::EpisodeEvent> recorded = sidecar_events(dir(), episode->id());
  // The sidecar is the complete local record.
  Strings judged;
  for (const auto& e : recorded) {
    if (!judge_of(e).empty()) judged.push_back(judge_of(e));
  }
  ASSERT_EQ(judged.size(), static_cast<std::size_t>(judge.next()));
  const auto index_of = [&](int j) {
    return std::find_if(recorded.begin(), recorded.end(),
                        [&](const auto& e) { return judge_of(e) == "j-" + std::to_string(j); }) -
           recorded.begin();
  };

  std::vector<v0::EpisodeEvent> received;
  for (int i = 0; i < 100; ++i) {
    received = events_of(gate_messages(plane->wait("GateActions", "message", 1'000'000, 0.2)));
    if (!received.empty() && MessageDifferencer::Equals(received.back(), recorded.back())) break;
  }
  ASSERT_FALSE(received.empty());
  ASSERT_LE(received.size(), recorded.size());
  const std::size_t tail_from = recorded.size() - received.size();
  EXPECT_TRUE(same_events(received, {recorded.begin() + static_cast<std::ptrdiff_t>(tail_from), recorded.end()}))
      << "the new plane's events are not a tail of the sidecar's";
  EXPECT_LE(tail_from, static_cast<std::size_t>(index_of(drop_seen_at)));
  const auto records = plane->records();
  const auto reg = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.rpc == "Register"; });
  const auto first_gate = std::find_if(records.begin(), records.end(),
                                       [](const auto& r) { return r.rpc == "GateActions" && r.kind == "message"; });
  ASSERT_NE(reg, records.end());
  EXPECT_LT(reg, first_gate);

  // What neither plane got: the events sent to the dying connection and
  // lost with it.
  std::set<std::string> delivered;
  for (const auto& e : events_of(gate_messages(controlplane::test::read_record_file(record_file)))) {
    delivered.insert(e.SerializeAsString());
  }
  for (const auto& e : received) delivered.insert(e.SerializeAsString());
  int lost = 0;
  for (const auto& e : recorded) lost += delivered.count(e.SerializeAsString()) == 0;
  const auto in_flight = index_of(drop_seen_at) - index_of(kill_at);
  std::cout << "[ fault    ] events emitted between the kill and the drop being seen: " << in_flight
            << "; buffered during the outage: " << outage_end - drop_seen_at
            << "; lost (reached neither plane): " << lost << "\n";
  RecordProperty("lost_events", lost);
}

}  // namespace
}  // namespace ostrel::runtime::testing
