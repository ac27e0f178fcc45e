// The reducer's outgoing messages through a real control-plane client over
// the fake transport: events and directive acks reach the plane in order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ostrel/controlplane/client.h"
#include "ostrel/controlplane/flags.h"
#include "ostrel/testing/fake_transport.h"
#include "ostrel/testing/rig.h"

namespace ostrel::runtime::testing {
namespace {

using controlplane::ControlPlaneClient;
using controlplane::testing::FakeTransport;
using controlplane::testing::VirtualSleeper;

TEST(ClientPlaneSinkTest, EventsAndAcksReachThePlaneThroughTheClient) {
  VirtualSleeper sleeper;
  auto transport = std::make_shared<FakeTransport>(&sleeper);
  transport->script({FakeTransport::accept()});
  std::shared_ptr<ControlPlaneClient> client =
      ControlPlaneClient::spawn(transport, controlplane::ClientConfig::create(v0::RegisterRequest{}), &sleeper);
  auto server = transport->next_connection(kWait);
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(server->recv(kWait).has_value());  // the register request
  v0::RegisterResponse registered;
  registered.add_accepted_feature_flags(std::string(controlplane::flags::kPlaneAcks));
  server->to_client->send(registered);
  // Connected, then Registered: the accepted flags are in force from here.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->recv_event_timeout(kWait).has_value());

  Rig rig({.sink = std::make_shared<ClientPlaneSink>(client)});
  rig.inject(in::open("ep-1", rig.now()), AckGroup::create("dir-1", 1));

  std::vector<std::string> received;
  for (int i = 0; i < 3; ++i) {
    auto msg = server->recv(kWait);
    ASSERT_TRUE(msg.has_value());
    const auto* gate = std::get_if<v0::GateClientMessage>(&*msg);
    ASSERT_NE(gate, nullptr);
    if (gate->has_ack()) {
      EXPECT_EQ(gate->ack().directive_id(), "dir-1");
      EXPECT_TRUE(gate->ack().accepted());
      received.push_back("ack");
    } else {
      received.push_back(summary(gate->event()));
    }
  }
  // The open's event, its ack, then the lease event of the token the reducer
  // fed back to itself.
  EXPECT_EQ(received, (std::vector<std::string>{"state RESETTING open", "ack", "lease"}));
}

}  // namespace
}  // namespace ostrel::runtime::testing
