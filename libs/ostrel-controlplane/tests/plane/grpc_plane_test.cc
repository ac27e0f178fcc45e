// The gRPC transport and the client against the local control plane
// (tests/controlplane/devplane), a separate process on 127.0.0.1.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ostrel/testing/devplane.h"
#include "messages.h"
#include "ostrel/controlplane/client.h"
#include "ostrel/controlplane/grpc.h"

namespace ostrel::controlplane {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using test::DevPlane;
using test::PlaneRecord;

class DevPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::devplane_available()) GTEST_SKIP() << "no test interpreter at " << OSTREL_TEST_PYTHON;
  }

  // The next event of the client, waiting at most `timeout`.
  static std::optional<PlaneEvent> next_event(ControlPlaneClient& client, std::chrono::seconds timeout = 30s) {
    return client.recv_event_timeout(timeout);
  }

  // Skips events until one of type T arrives (at most 100 events, each
  // waited for at most `timeout`).
  template <typename T>
  static std::optional<T> await_event(ControlPlaneClient& client, std::chrono::seconds timeout = 30s) {
    for (int i = 0; i < 100; ++i) {
      auto event = client.recv_event_timeout(timeout);
      if (!event) return std::nullopt;
      if (auto* want = std::get_if<T>(&*event)) return std::move(*want);
    }
    return std::nullopt;
  }

  // Receives the next server message of a raw connection.
  static std::optional<ServerMsg> next_msg(ControlConn& conn, std::chrono::seconds timeout = 30s) {
    auto msg = conn.rx.recv_for(timeout);
    if (!msg) return std::nullopt;
    return std::move(*msg);
  }

  // A client of `plane` with the test register request, once registered;
  // null if it never registered.
  static std::unique_ptr<ControlPlaneClient> registered_client(DevPlane& plane) {
    auto client = ControlPlaneClient::spawn(connect(GrpcConfig{plane.url(), std::nullopt}),
                                            ClientConfig::create(test::register_request()));
    if (!await_event<Registered>(*client)) return nullptr;
    return client;
  }

  static std::vector<std::int64_t> event_times(const std::vector<PlaneRecord>& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.as<v0::GateClientMessage>().event().t_ns());
    return out;
  }
};

TEST_F(DevPlaneTest, RegisterGoesFirstUnchangedWithTheTokenAndEventsArriveInOrder) {
  auto plane = DevPlane::start({"--token", "t0k"});
  ASSERT_TRUE(plane);
  const v0::RegisterRequest reg = test::register_request("nonce-42");
  auto client = ControlPlaneClient::spawn(connect(GrpcConfig{plane->url(), "t0k"}), ClientConfig::create(reg));
  auto connected = next_event(*client);
  ASSERT_TRUE(connected && std::holds_alternative<Connected>(*connected));
  auto registered = await_event<Registered>(*client);
  ASSERT_TRUE(registered);
  // The plane accepts every declared flag by default.
  EXPECT_EQ(std::vector<std::string>(registered->response.accepted_feature_flags().begin(),
                                     registered->response.accepted_feature_flags().end()),
            std::vector<std::string>(reg.feature_flags().begin(), reg.feature_flags().end()));

  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) client->send(test::event(i));
  auto events = plane->wait("GateActions", "message", kEvents);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
  std::vector<std::int64_t> expected(kEvents);
  for (int i = 0; i < kEvents; ++i) expected[i] = i;
  EXPECT_EQ(event_times(events), expected);

  auto registers = plane->wait("Register", "message", 1);
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(registers[0].as<v0::RegisterRequest>(), reg));
  EXPECT_LT(registers[0].seq, events.front().seq);
  // Every call carries the token; no observation, so no StreamObservations call.
  for (const PlaneRecord& r : plane->records()) {
    SCOPED_TRACE(r.rpc + " " + r.kind);
    EXPECT_NE(r.rpc, "StreamObservations");
    if (r.kind == "open" || r.rpc == "Register") {
      EXPECT_EQ(r.authorization, "Bearer t0k");
    }
  }
}

TEST_F(DevPlaneTest, ServerMessagesBecomeEventsInSendOrder) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  auto client = registered_client(*plane);
  ASSERT_TRUE(client);
  ASSERT_EQ(plane->wait("Heartbeat", "open", 1).size(), 1u);
  std::vector<v0::GateServerMessage> sent;
  for (int i = 0; i < 20; ++i) {
    v0::GateServerMessage msg;
    msg.mutable_claim()->set_kind(v0::CLAIM_DIRECTIVE_KIND_GRANT);
    msg.mutable_claim()->mutable_claim()->set_claim_id("c-" + std::to_string(i));
    if (i % 2 == 0) msg.mutable_claim()->set_directive_id("d-" + std::to_string(i));
    plane->send(msg);
    sent.push_back(msg);
  }
  v0::HeartbeatAck demotion;
  demotion.add_grant_changes()->set_reason("plane says so");
  plane->send(demotion, "Heartbeat");
  // The two streams are not ordered with each other; each is in itself.
  std::vector<v0::GateServerMessage> gate;
  std::vector<v0::HeartbeatAck> heartbeat;
  for (std::size_t i = 0; i < sent.size() + 1; ++i) {
    auto event = next_event(*client);
    ASSERT_TRUE(event && std::holds_alternative<Server>(*event));
    auto& msg = std::get<Server>(*event).msg;
    if (auto* g = std::get_if<v0::GateServerMessage>(&msg)) {
      gate.push_back(std::move(*g));
    } else if (auto* h = std::get_if<v0::HeartbeatAck>(&msg)) {
      heartbeat.push_back(std::move(*h));
    } else {
      ADD_FAILURE() << "unexpected server message " << msg.index();
    }
  }
  ASSERT_EQ(gate.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(gate[i], sent[i])) << i << ": " << gate[i].ShortDebugString();
  }
  ASSERT_EQ(heartbeat.size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(heartbeat[0], demotion));
}

// Every outgoing kind goes to its own RPC, and every answer comes back as its
// ServerMsg.
TEST_F(DevPlaneTest, DispatchRoutesEveryKindToItsRpc) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  auto transport = GrpcTransport::create(GrpcConfig{plane->url(), std::nullopt});
  auto conn = transport->connect();
  ASSERT_TRUE(conn) << conn.error().message();

  v0::HeartbeatPing ping;
  ping.set_t_ns(4242);
  v0::NegotiateRequest negotiate;
  negotiate.add_feature_flags("ostrel.v0.core");
  v0::ResetRequest reset;
  reset.set_reason("tidy up");
  struct Case {
    const char* rpc;
    ClientMsg msg;
    int answers;  // ServerMsg values it yields
  };
  const Case cases[] = {
      {"Register", test::register_request(), 1},
      {"Negotiate", negotiate, 1},
      {"StreamObservations", test::proprio(""), 0},
      {"GateActions", test::event(7), 0},
      {"Heartbeat", ping, 1},
      {"ClaimEpisode", v0::ClaimEpisodeRequest(), 1},
      {"HandoffLease", v0::HandoffLeaseRequest(), 1},
      {"RequestReset", reset, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rpc);
    const int since = static_cast<int>(plane->records().size());
    conn->tx.send(c.msg);
    auto got = plane->wait(c.rpc, "message", 1, 20, since);
    ASSERT_EQ(got.size(), 1u);
    std::vector<ServerMsg> answers;
    for (int i = 0; i < c.answers; ++i) {
      auto msg = next_msg(*conn);
      ASSERT_TRUE(msg);
      answers.push_back(std::move(*msg));
    }
    const std::string rpc = c.rpc;
    if (rpc == "Register") {
      EXPECT_TRUE(std::holds_alternative<v0::RegisterResponse>(answers[0]));
    } else if (rpc == "Negotiate") {
      const auto* r = std::get_if<v0::NegotiateResponse>(&answers[0]);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->accepted_feature_flags_size(), 1);
    } else if (rpc == "Heartbeat") {
      const auto* r = std::get_if<v0::HeartbeatAck>(&answers[0]);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->echo_t_ns(), 4242);
    } else if (rpc == "ClaimEpisode") {
      const auto* r = std::get_if<v0::ClaimEpisodeResponse>(&answers[0]);
      ASSERT_NE(r, nullptr);
      EXPECT_FALSE(r->granted());
    } else if (rpc == "HandoffLease") {
      EXPECT_TRUE(std::holds_alternative<v0::HandoffLeaseResponse>(answers[0]));
    } else if (rpc == "RequestReset") {
      std::vector<int> phases;
      for (const auto& a : answers) {
        const auto* p = std::get_if<v0::ResetProgress>(&a);
        ASSERT_NE(p, nullptr);
        phases.push_back(p->phase());
      }
      EXPECT_EQ(phases, (std::vector<int>{1, 2, 3, 4}));
      EXPECT_TRUE(std::get<v0::ResetProgress>(answers[3]).result().ok());
    }
  }
}

TEST_F(DevPlaneTest, HttpsVerifiesTheServerAgainstTheStackDefaultRoots) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-testca-" + std::to_string(::getpid()));
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() { std::filesystem::remove_all(path); }
  } remove_dir{dir};
  const std::string make_ca = std::string("PYTHONPATH=") + OSTREL_DEVPLANE_DIR + " " + OSTREL_TEST_PYTHON +
                              " -m devplane.testca " + dir.string() + " >/dev/null";
  ASSERT_EQ(std::system(make_ca.c_str()), 0);
  // gRPC's own lookup of its default roots, read once per process, before the
  // first TLS channel; the library passes no roots of its own.
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (dir / "ca.pem").c_str(), 1);

  auto tls_plane =
      DevPlane::start({"--tls-cert", (dir / "server.pem").string(), "--tls-key", (dir / "server.key").string()});
  auto plain_plane = DevPlane::start();
  ASSERT_TRUE(tls_plane && plain_plane);

  struct Case {
    const char* what;
    std::string url;
    bool connects;
  };
  const Case cases[] = {
      {"https to the TLS plane", tls_plane->url("https"), true},
      {"https by name to the TLS plane",
       "https://localhost:" + std::to_string(tls_plane->port()), true},
      {"http to the TLS plane", tls_plane->url("http"), false},
      {"https to the plaintext plane", plain_plane->url("https"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = GrpcTransport::create(GrpcConfig{c.url, "tls-token"})->connect();
    if (!c.connects) {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error().is<PlaneError::Connect>()) << conn.error().message();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    conn->tx.send(test::register_request());
    auto answer = next_msg(*conn);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<v0::RegisterResponse>(*answer));
  }
  auto opened = tls_plane->wait("GateActions", "open", 2);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].authorization, "Bearer tls-token");
}

TEST_F(DevPlaneTest, SetUpFailuresAreReportedWithTheirTexts) {
  auto plane = DevPlane::start({"--token", "right"});
  ASSERT_TRUE(plane);

  auto refused = GrpcTransport::create(GrpcConfig{plane->url(), "wrong"})->connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "GateActions open: UNAUTHENTICATED: invalid bearer token");
  auto rejected = plane->wait("GateActions", "rejected", 1);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].authorization, "Bearer wrong");

  auto newline = GrpcTransport::create(GrpcConfig{plane->url(), "right\n"})->connect();
  ASSERT_FALSE(newline);
  EXPECT_TRUE(newline.error().is<PlaneError::InvalidBearerToken>());
  EXPECT_EQ(newline.error().message().rfind("invalid bearer token: ", 0), 0u);

  auto bad_url = GrpcTransport::create(GrpcConfig{"tcp://127.0.0.1:1", "right"})->connect();
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().is<PlaneError::InvalidEndpoint>());

  plane->call("refuse");
  auto down = GrpcTransport::create(GrpcConfig{plane->url(), "right"})->connect();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is<PlaneError::Connect>()) << down.error().message();
}

TEST_F(DevPlaneTest, AStreamThatNeverOpensTimesOutSetUp) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  for (const char* rpc : {"GateActions", "Heartbeat"}) {
    SCOPED_TRACE(rpc);
    plane->call("stall_setup", std::string("\"rpc\": \"") + rpc + "\", \"on\": true");
    auto conn = GrpcTransport::create(GrpcConfig{plane->url(), std::nullopt})->connect();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "connection setup timed out after 5s");
    EXPECT_EQ(plane->wait(rpc, "stalled", 1).size(), 1u);
    plane->call("stall_setup", std::string("\"rpc\": \"") + rpc + "\", \"on\": false");
  }
}

TEST_F(DevPlaneTest, StillFramesBeyondFourQueuedAreDroppedAndCounted) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  auto transport = GrpcTransport::create(GrpcConfig{plane->url(), std::nullopt});
  auto conn = transport->connect();
  ASSERT_TRUE(conn) << conn.error().message();
  // The plane stops reading, so stills larger than a flow-control window
  // pile up in front of the encoder; at most four may wait there.
  plane->call("stall", "\"on\": true");
  constexpr int kStills = 10;
  for (int i = 0; i < kStills; ++i) conn->tx.send(test::still("cam-" + std::to_string(i), 3 << 20));
  // Other gate traffic is never limited.
  for (int i = 0; i < 20; ++i) conn->tx.send(test::event(i));
  for (int i = 0; i < 1000 && transport->dropped() == 0; ++i) std::this_thread::sleep_for(10ms);
  plane->call("stall", "\"on\": false");
  // The events were dispatched after the stills, so once they are in, the
  // count is final.
  EXPECT_EQ(plane->wait("GateActions", "message", 20).size(), 20u);

  const auto dropped = static_cast<int>(transport->dropped());
  EXPECT_GE(dropped, 1);
  EXPECT_LE(dropped, kStills - 4);
  // Every still was either sent or counted, and those sent kept their order.
  auto stills = plane->wait("StreamObservations", "message", kStills - dropped);
  ASSERT_EQ(static_cast<int>(stills.size()), kStills - dropped);
  int last = -1;
  for (const auto& r : stills) {
    const int index = std::stoi(r.as<v0::ObservationUpdate>().still().camera().substr(4));
    EXPECT_GT(index, last);
    last = index;
  }
}

// Streams ended by the plane, garbage on the wire and a failed call all end
// the connection; the client comes back by itself and registers again.
TEST_F(DevPlaneTest, TheClientReconnectsAfterEveryKindOfConnectionEnd) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  auto client = registered_client(*plane);
  ASSERT_TRUE(client);
  struct Case {
    const char* what;
    std::function<void()> end_it;
  };
  const Case cases[] = {
      {"streams ended by the plane", [&] { plane->call("end_streams"); }},
      {"error status on the gate stream",
       [&] { plane->call("end_streams", R"("rpc": "GateActions", "code": "UNAVAILABLE")"); }},
      {"bytes that are no GateServerMessage", [&] { plane->send_bytes("\xff\xff\xff"); }},
      {"a failed ClaimEpisode call",
       [&] {
         plane->call("fail", R"("rpc": "ClaimEpisode", "code": "INTERNAL")");
         client->send(v0::ClaimEpisodeRequest());
       }},
  };
  int registrations = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(plane->wait("GateActions", "open", registrations).size(), static_cast<std::size_t>(registrations));
    c.end_it();
    EXPECT_TRUE(await_event<Disconnected>(*client));
    EXPECT_TRUE(await_event<Connected>(*client));
    EXPECT_TRUE(await_event<Registered>(*client));
    ++registrations;
  }
  EXPECT_EQ(plane->wait("Register", "message", registrations).size(), static_cast<std::size_t>(registrations));
}

TEST_F(DevPlaneTest, AStalledPlaneHoldsTheEventsAndGetsThemAllInOrderLater) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  auto client = registered_client(*plane);
  ASSERT_TRUE(client);
  plane->call("stall", "\"on\": true");
  for (int i = 0; i < 200; ++i) client->send(test::event(i));
  std::this_thread::sleep_for(200ms);  // let them pile up behind the stall
  plane->call("stall", "\"on\": false");
  auto events = plane->wait("GateActions", "message", 200);
  ASSERT_EQ(events.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(events[i].as<v0::GateClientMessage>().event().t_ns(), i);
}

// A session shuts its client down right after its last messages; they still
// reach the plane, in order.
TEST_F(DevPlaneTest, DroppingTheClientRightAfterSendingDeliversEverythingQueued) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  auto client = registered_client(*plane);
  ASSERT_TRUE(client);
  for (int i = 0; i < 300; ++i) client->send(test::event(i));
  client.reset();
  auto events = plane->wait("GateActions", "message", 300);
  ASSERT_EQ(events.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(events[i].as<v0::GateClientMessage>().event().t_ns(), i);
}

// A plane that reads nothing more never answers the half-close: dropping
// the client still ends (at the close limit) and the calls are cancelled.
TEST_F(DevPlaneTest, DroppingTheClientOfAStalledPlaneStillEnds) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  auto client = registered_client(*plane);
  ASSERT_TRUE(client);
  plane->call("stall", "\"on\": true");
  for (int i = 0; i < 10; ++i) client->send(test::event(i));
  client.reset();
  plane->call("stall", "\"on\": false");
  EXPECT_FALSE(plane->wait("GateActions", "close", 1).empty());
}

// The plane dies mid-stream (SIGKILL) and comes back on the same port. Every
// event sent after the client saw the connection drop reaches the new plane
// once, in order, after the register request. Events sent between the kill
// and that moment went to a dead connection and may be lost; the count is
// printed.
TEST_F(DevPlaneTest, KilledPlaneRestartsAndGetsEverythingSentAfterTheDropExactlyOnce) {
  auto plane = DevPlane::start();
  ASSERT_TRUE(plane);
  const int port = plane->port();
  auto client = registered_client(*plane);
  ASSERT_TRUE(client);
  for (int i = 0; i < 100; ++i) client->send(test::event(i));
  ASSERT_EQ(plane->wait("GateActions", "message", 100).size(), 100u);

  plane->kill();
  // Keep the robot working: an event every millisecond until the drop is seen.
  int next = 100;
  bool dropped = false;
  for (int i = 0; i < 10000 && !dropped; ++i) {
    client->send(test::event(next++));
    while (auto event = client->recv_event_timeout(1ms)) {
      if (std::holds_alternative<Disconnected>(*event)) dropped = true;
    }
  }
  ASSERT_TRUE(dropped);
  const int first_after_drop = next;
  for (int i = 0; i < 300; ++i) client->send(test::event(next++));

  plane = DevPlane::start({"--port", std::to_string(port)});
  ASSERT_TRUE(plane);
  ASSERT_TRUE(await_event<Registered>(*client, 60s));
  const int after_drop = next - first_after_drop;
  std::vector<PlaneRecord> events;
  for (int i = 0; i < 100; ++i) {
    events = plane->wait("GateActions", "message", after_drop, 1);
    if (!events.empty() && event_times(events).back() == next - 1) break;
  }
  const std::vector<std::int64_t> times = event_times(events);
  ASSERT_FALSE(times.empty());
  // In order, no duplicates, and everything from the drop on.
  for (std::size_t i = 1; i < times.size(); ++i) ASSERT_LT(times[i - 1], times[i]);
  std::set<std::int64_t> got(times.begin(), times.end());
  for (int t = first_after_drop; t < next; ++t) ASSERT_TRUE(got.count(t)) << "event " << t << " lost";
  const auto registers = plane->wait("Register", "message", 1);
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_LT(registers[0].seq, events.front().seq);
  int lost = 0;
  for (int t = 100; t < first_after_drop; ++t) lost += got.count(t) == 0;
  std::cout << "[ fault    ] sent to the dead connection before the drop was seen: " << first_after_drop - 100
            << ", lost: " << lost << "\n";
}

}  // namespace
}  // namespace ostrel::controlplane
