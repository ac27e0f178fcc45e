// The client thread against the in-process fake transport, in virtual time.
#include "ostrel/controlplane/client.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "ostrel/controlplane/flags.h"
#include "ostrel/testing/fake_transport.h"

namespace ostrel::controlplane {
namespace {

using namespace std::chrono_literals;
using testing::FakeServerEnd;
using testing::FakeTransport;
using testing::VirtualSleeper;

// One second in the virtual nanoseconds reported by connect_times_ns and now_ns.
constexpr std::int64_t kSecond = 1'000'000'000;

// Flattens an event to a comparable string. Registered carries its session id and ConnectFailed
// its error message, so expectations check payload as well as kind.
std::string event_name(const PlaneEvent& event) {
  struct Visitor {
    std::string operator()(const Connected&) const { return "Connected"; }
    std::string operator()(const Registered& r) const { return "Registered:" + r.response.session_id(); }
    std::string operator()(const Server&) const { return "Server"; }
    std::string operator()(const Disconnected&) const { return "Disconnected"; }
    std::string operator()(const Dropped& d) const { return "Dropped:" + std::to_string(d.count); }
    std::string operator()(const ConnectFailed& f) const { return "ConnectFailed:" + f.error.message(); }
  };
  return std::visit(Visitor{}, event);
}

// Builds the server's register answer. Its accepted flags are what the gated kinds wait for in the
// gated-kinds test.
v0::RegisterResponse register_response(const std::string& session, std::vector<std::string_view> accepted) {
  v0::RegisterResponse response;
  response.set_session_id(session);
  for (auto flag : accepted) response.add_accepted_feature_flags(std::string(flag));
  return response;
}

class PlaneClientTest : public ::testing::Test {
 protected:
  // The same sleeper drives the client's backoff waits and the fake transport's timing, so both
  // read one virtual clock.
  void start(ClientConfig config) { client_ = ControlPlaneClient::spawn(transport_, std::move(config), &sleeper_); }
  void start() { start(ClientConfig::create(test::register_request())); }

  // Names of the next `n` events ("none" for each that did not come).
  std::vector<std::string> events(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      // The 10 s real-time bound turns a missing event into "none" instead of a hung test.
      auto event = client_->recv_event_timeout(10s);
      out.push_back(event ? event_name(*event) : "none");
    }
    return out;
  }

  FakeServerEnd connection() {
    auto end = transport_->next_connection(10s);
    EXPECT_TRUE(end.has_value()) << "no connection was made";
    // On failure the expectation records it and an empty end is returned, so later checks fail on
    // their own rather than dereference an empty optional.
    return end ? std::move(*end) : FakeServerEnd{};
  }

  // Labels of the next `n` messages on `end` ("none" for each that did not
  // come).
  static std::vector<std::string> receive(FakeServerEnd& end, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto msg = end.recv(10s);
      out.push_back(msg ? test::label(*msg) : "none");
    }
    return out;
  }

  // Parks the client at its next sleep and returns once it is parked.
  void park() {
    // hold makes the client block at its next sleep. Once wait_parked returns, the test acts while
    // the client is known to be waiting.
    sleeper_.hold();
    ASSERT_TRUE(sleeper_.wait_parked(10s));
  }

  // Members are destroyed in reverse order, so the sleeper outlives the transport and the client,
  // which both hold its address.
  VirtualSleeper sleeper_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>(&sleeper_);
  std::unique_ptr<ControlPlaneClient> client_;  // last, so it stops first
};

TEST_F(PlaneClientTest, ConsecutiveFailuresWaitOneFourSixteenSecondsThenTheCap) {
  // Five refusals then an accept. Per the expected times, the waits are 1, 4, 16 and 16 s, which
  // puts the attempts at 0, 1, 5, 21, 37 and 53 s.
  transport_->script({FakeTransport::refuse(), FakeTransport::refuse(), FakeTransport::refuse(),
                      FakeTransport::refuse(), FakeTransport::refuse(), FakeTransport::accept()});
  start();
  FakeServerEnd end = connection();
  EXPECT_EQ(transport_->connect_times_ns(),
            (std::vector<std::int64_t>{0, 1 * kSecond, 5 * kSecond, 21 * kSecond, 37 * kSecond, 53 * kSecond}));
  // Each failed attempt is reported with its error, before its wait.
  std::vector<std::string> expected(5, "ConnectFailed:connect: refused by the fake transport");
  expected.push_back("Connected");
  EXPECT_EQ(events(6), expected);
  EXPECT_EQ(receive(end, 1), std::vector<std::string>{"register"});
}

TEST_F(PlaneClientTest, LostConnectionWaitsOneSecondThenContinuesTheScheduleAtFour) {
  transport_->script({FakeTransport::accept(), FakeTransport::refuse(), FakeTransport::accept()});
  start();
  FakeServerEnd first = connection();
  ASSERT_EQ(receive(first, 1), std::vector<std::string>{"register"});
  const std::int64_t t_lost = sleeper_.now_ns();  // a connected client never sleeps
  // Dropping the server's sender is how the fake signals a lost connection to the client.
  first.to_client.reset();
  FakeServerEnd second = connection();
  const std::int64_t reconnect = t_lost + kSecond;
  // The retry after a loss comes 1 s after the loss. The refusal that follows waits 4 s, so the
  // schedule goes on at its second step instead of starting over.
  EXPECT_EQ(transport_->connect_times_ns(), (std::vector<std::int64_t>{0, reconnect, reconnect + 4 * kSecond}));
  EXPECT_EQ(events(4), (std::vector<std::string>{"Connected", "Disconnected",
                                                 "ConnectFailed:connect: refused by the fake transport", "Connected"}));
}

TEST_F(PlaneClientTest, FailedSendRetriesAtOnceAndResendsTheMessageAfterRegister) {
  transport_->set_otherwise(FakeTransport::accept());
  start();
  FakeServerEnd first = connection();
  ASSERT_EQ(receive(first, 1), std::vector<std::string>{"register"});
  // With the server's receiver gone, the client's next send fails. event:1 must then reach the
  // second connection right after its register, so the failed message is not lost.
  first.from_client.reset();
  client_->send(test::event(1));
  FakeServerEnd second = connection();
  EXPECT_EQ(receive(second, 2), (std::vector<std::string>{"register", "event:1"}));
  EXPECT_EQ(events(3), (std::vector<std::string>{"Connected", "Disconnected", "Connected"}));
}

TEST_F(PlaneClientTest, OneWaitEvictsTheOldestBeyondCapacityAndReportsOneDropped) {
  transport_->script({FakeTransport::refuse(), FakeTransport::accept()});
  sleeper_.hold();
  start();
  // One park is the wait after the first refusal, so all 4100 sends below land in the offline
  // buffer.
  ASSERT_TRUE(sleeper_.wait_parks(1, 10s));  // inside the first backoff wait
  for (int i = 0; i < 4100; ++i) client_->send(test::event(i));
  sleeper_.release();
  FakeServerEnd end = connection();
  // The kept events are 4 through 4099, i.e. 4096 of them, and the oldest four were evicted. The
  // drop is reported once as Dropped:4, between the failure and the connect.
  std::vector<std::string> expected = test::event_labels(4, 4100);
  expected.insert(expected.begin(), "register");
  EXPECT_EQ(receive(end, expected.size()), expected);
  EXPECT_EQ(events(3), (std::vector<std::string>{"ConnectFailed:connect: refused by the fake transport", "Dropped:4",
                                                 "Connected"}));
}

TEST_F(PlaneClientTest, OfflineOnlyBufferableKindsAreKept) {
  struct Case {
    const char* what;
    ClientMsg msg;
    bool kept;
  };
  // Kept is the inverse of droppable in the classification test: the ack, still, named-part
  // proprio and ping are discarded while offline, and everything else queues in send order.
  const Case cases[] = {
      {"episode event", test::event(1), true},
      {"directive ack", test::ack("d1"), false},
      {"still frame", test::still("wrist"), false},
      {"named-part proprio", test::proprio("left"), false},
      {"default-part proprio", test::proprio(""), true},
      {"heartbeat ping", v0::HeartbeatPing(), false},
      {"negotiate", v0::NegotiateRequest(), true},
      {"claim", v0::ClaimEpisodeRequest(), true},
      {"handoff", v0::HandoffLeaseRequest(), true},
      {"reset", v0::ResetRequest(), true},
  };
  transport_->script({FakeTransport::refuse(), FakeTransport::accept()});
  sleeper_.hold();
  start();
  ASSERT_TRUE(sleeper_.wait_parks(1, 10s));
  std::vector<std::string> expected = {"register"};
  for (const Case& c : cases) {
    client_->send(c.msg);
    if (c.kept) expected.push_back(test::label(c.msg));
  }
  sleeper_.release();
  FakeServerEnd end = connection();
  client_->send(test::event(99));  // live marker: nothing buffered may follow it
  expected.push_back("event:99");
  EXPECT_EQ(receive(end, expected.size()), expected);
}

TEST_F(PlaneClientTest, EveryConnectionStartsWithTheSameRegisterThenTheBufferThenLiveMessages) {
  transport_->set_otherwise(FakeTransport::accept());
  start();
  FakeServerEnd first = connection();
  // Each register is read before any event is sent, so it can be compared later with the
  // configured request.
  auto reg1 = first.recv(10s);
  client_->send(test::event(1));
  client_->send(test::event(2));
  EXPECT_EQ(receive(first, 2), (std::vector<std::string>{"event:1", "event:2"}));

  sleeper_.hold();
  const auto parks = sleeper_.parks();
  first.to_client.reset();  // wakes the idle client: the loss is seen, the backoff wait parks
  ASSERT_TRUE(sleeper_.wait_parks(parks + 1, 10s));
  EXPECT_EQ(events(2), (std::vector<std::string>{"Connected", "Disconnected"}));
  client_->send(test::event(3));
  client_->send(test::event(4));
  sleeper_.release();

  FakeServerEnd second = connection();
  auto reg2 = second.recv(10s);
  // The events buffered during the backoff arrive right after the second register, and the live
  // event:5 comes after them.
  EXPECT_EQ(receive(second, 2), (std::vector<std::string>{"event:3", "event:4"}));
  client_->send(test::event(5));
  EXPECT_EQ(receive(second, 1), std::vector<std::string>{"event:5"});

  // Both registers are checked only after both connections have run, so a missing one does not
  // skip the ordering checks above.
  ASSERT_TRUE(reg1 && reg2);
  for (const auto* reg : {&*reg1, &*reg2}) {
    ASSERT_TRUE(std::holds_alternative<v0::RegisterRequest>(*reg));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(std::get<v0::RegisterRequest>(*reg),
                                                                   test::register_request()));
  }
}

TEST_F(PlaneClientTest, ReplayFailureKeepsTheBufferForTheNextConnection) {
  // accept_dead gives a connection on which replay fails. The expected times show the third
  // attempt at the same virtual instant as the second, and all ten buffered events still reach it.
  transport_->script({FakeTransport::refuse(), FakeTransport::accept_dead(), FakeTransport::accept()});
  sleeper_.hold();
  start();
  ASSERT_TRUE(sleeper_.wait_parks(1, 10s));
  for (int i = 0; i < 10; ++i) client_->send(test::event(i));
  sleeper_.release();
  FakeServerEnd end = connection();
  std::vector<std::string> expected = test::event_labels(0, 10);
  expected.insert(expected.begin(), "register");
  EXPECT_EQ(receive(end, expected.size()), expected);
  // The failed replay is retried at once.
  EXPECT_EQ(transport_->connect_times_ns(), (std::vector<std::int64_t>{0, kSecond, kSecond}));
  EXPECT_EQ(events(4), (std::vector<std::string>{"ConnectFailed:connect: refused by the fake transport", "Connected",
                                                 "Disconnected", "Connected"}));
}

TEST_F(PlaneClientTest, GatedKindsWaitForTheirFlagOnEachConnection) {
  struct Case {
    const char* what;
    ClientMsg gated;
    std::string_view flag;
  };
  const Case cases[] = {
      {"directive ack", test::ack("d1"), flags::kPlaneAcks},
      {"still frame", test::still("wrist"), flags::kObsStills},
      {"named-part proprio", test::proprio("left"), flags::kParts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from scratch. The client is reset before the transport is replaced because
    // it holds the old transport.
    client_.reset();
    transport_ = std::make_shared<FakeTransport>(&sleeper_);
    transport_->set_otherwise(FakeTransport::accept());
    start();
    const std::string gated = test::label(c.gated);
    FakeServerEnd first = connection();
    ASSERT_EQ(receive(first, 1), std::vector<std::string>{"register"});

    // Before the register response nothing is accepted.
    client_->send(c.gated);
    client_->send(test::event(1));
    // Before any register response, the gated message is dropped rather than held: only event:1
    // arrives.
    EXPECT_EQ(receive(first, 1), std::vector<std::string>{"event:1"});

    // A response without the case's flag still keeps the gated kind out. The later response with
    // the flag lets it through, so the newest response decides.
    first.to_client->send(register_response("s-without", {flags::kCore}));
    EXPECT_EQ(events(2), (std::vector<std::string>{"Connected", "Registered:s-without"}));
    client_->send(c.gated);
    client_->send(test::event(2));
    EXPECT_EQ(receive(first, 1), std::vector<std::string>{"event:2"});

    first.to_client->send(register_response("s-with", {flags::kCore, c.flag}));
    EXPECT_EQ(events(1), std::vector<std::string>{"Registered:s-with"});
    client_->send(c.gated);
    client_->send(test::event(3));
    // Once accepted, the gated message keeps its send order ahead of event:3.
    EXPECT_EQ(receive(first, 2), (std::vector<std::string>{gated, "event:3"}));

    // A new connection starts with nothing accepted again.
    first.to_client.reset();
    FakeServerEnd second = connection();
    EXPECT_EQ(events(2), (std::vector<std::string>{"Disconnected", "Connected"}));
    client_->send(c.gated);
    client_->send(test::event(4));
    // On the new connection the gated send is dropped again until a response accepts the flag, so
    // only register and event:4 arrive.
    EXPECT_EQ(receive(second, 2), (std::vector<std::string>{"register", "event:4"}));
  }
}

TEST_F(PlaneClientTest, ServerMessagesBecomeEventsInArrivalOrderUnchanged) {
  transport_->set_otherwise(FakeTransport::accept());
  start();
  FakeServerEnd end = connection();
  v0::GateServerMessage directive;
  directive.mutable_claim()->set_kind(v0::CLAIM_DIRECTIVE_KIND_GRANT);
  directive.mutable_claim()->set_directive_id("g-1");
  v0::HeartbeatAck heartbeat;
  heartbeat.set_echo_t_ns(77);
  v0::ResetProgress progress;
  progress.set_phase(v0::RESET_PHASE_DONE);
  end.to_client->send(directive);
  end.to_client->send(register_response("s-1", {flags::kCore}));
  end.to_client->send(heartbeat);
  end.to_client->send(progress);
  end.to_client.reset();

  // Six events: Connected, one per server message, and Disconnected caused by the reset sender.
  // The register response surfaces as Registered, not as Server.
  std::vector<PlaneEvent> got;
  for (int i = 0; i < 6; ++i) {
    auto event = client_->recv_event_timeout(10s);
    ASSERT_TRUE(event) << "event " << i;
    got.push_back(std::move(*event));
  }
  std::vector<std::string> names;
  for (const auto& event : got) names.push_back(event_name(event));
  EXPECT_EQ(names, (std::vector<std::string>{"Connected", "Server", "Registered:s-1", "Server", "Server",
                                             "Disconnected"}));
  // Payloads pass unchanged: index 1 is the grant directive, index 3 the heartbeat ack echoing 77,
  // and index 4 the reset progress.
  const auto* first = std::get_if<Server>(&got[1]);
  ASSERT_NE(first, nullptr);
  const auto* gate = std::get_if<v0::GateServerMessage>(&first->msg);
  ASSERT_NE(gate, nullptr);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*gate, directive));
  const auto* ack = std::get_if<v0::HeartbeatAck>(&std::get<Server>(got[3]).msg);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->echo_t_ns(), 77);
  EXPECT_TRUE(std::holds_alternative<v0::ResetProgress>(std::get<Server>(got[4]).msg));
}

TEST_F(PlaneClientTest, StoppingAConnectedClientForwardsWhatIsAlreadyQueued) {
  transport_->set_otherwise(FakeTransport::accept());
  start();
  FakeServerEnd end = connection();
  ASSERT_TRUE(end.recv(10s));  // register
  // The stop flag is raised while the messages are (mostly) still queued.
  client_->send(test::event(1));
  client_->send(test::event(2));
  // Destroying the client stops it, yet both queued events still arrive. The trailing "none" shows
  // nothing follows them.
  client_.reset();
  EXPECT_EQ(receive(end, 3), (std::vector<std::string>{"event:1", "event:2", "none"}));
}

// A connected client waits for its work instead of polling: with every sleep
// parked, messages both ways still pass, and the client still stops.
TEST_F(PlaneClientTest, AConnectedClientWakesForEachMessageWithoutSleeping) {
  transport_->set_otherwise(FakeTransport::accept());
  start();
  FakeServerEnd end = connection();
  ASSERT_EQ(receive(end, 1), std::vector<std::string>{"register"});
  sleeper_.hold();
  const auto parks = sleeper_.parks();
  for (int i = 0; i < 3; ++i) {
    client_->send(test::event(i));
    EXPECT_EQ(receive(end, 1), std::vector<std::string>{"event:" + std::to_string(i)});
    ASSERT_TRUE(end.to_client->send(v0::HeartbeatAck()));
    // The first round reads two events because Connected is still unread. Every later round has
    // only the new Server event.
    EXPECT_EQ(events(i == 0 ? 2 : 1).back(), "Server");
  }
  // An unchanged park count shows the connected client never slept while passing messages both
  // ways.
  EXPECT_EQ(sleeper_.parks(), parks);
  client_.reset();
}

TEST(PlaneClientStopTest, DestroyingTheClientDuringABackoffWaitEndsItAtTheNextStep) {
  // A slow virtual clock: the 16 s wait would take seconds of real time.
  VirtualSleeper sleeper(std::chrono::milliseconds(1));
  auto transport = std::make_shared<FakeTransport>(&sleeper);
  ClientConfig config = ClientConfig::create(test::register_request());
  // A single backoff step of 16 s, so the first refusal leads into one long wait.
  config.backoff_ns = {16 * kSecond};
  auto client = ControlPlaneClient::spawn(transport, config, &sleeper);
  ASSERT_TRUE(transport->wait_connect_calls(1, 10s));
  ASSERT_TRUE(sleeper.wait_parks(1, 10s));
  client.reset();
  // Destroying the client during the wait ends it before the 16 s pass, and no second connect is
  // attempted.
  EXPECT_LT(sleeper.now_ns(), 16 * kSecond);
  EXPECT_EQ(transport->connect_calls(), 1u);
}

}  // namespace
}  // namespace ostrel::controlplane
