#include "ostrel/ingest/channel.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/ingest/thread.h"

namespace ostrel::ingest {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderPerSenderAcrossThreads) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kPerSender = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([tx = tx, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send(s * kPerSender + i));
    });
  }
  { auto dropped = std::move(tx); }  // only the threads' copies remain
  std::vector<int> last(3, -1);
  int received = 0;
  for (;;) {
    auto v = rx.recv_for(1s);
    if (!v) {
      ASSERT_EQ(v.error(), RecvError::Disconnected);
      break;
    }
    int s = *v / kPerSender;
    EXPECT_GT(*v, last[s]);
    last[s] = *v;
    ++received;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received, 3 * kPerSender);
}

TEST(Channel, ReportsEmptyTimeoutAndDisconnect) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Timeout);
  tx.send(7);
  { auto gone = std::move(tx); }
  // What was queued before the last sender left is still delivered.
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndDropsTheValue) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(value));
  { auto gone = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);  // the queued copy went with the receiver
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderLeaves) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv_for(60s).error(), RecvError::Disconnected);
  t.join();
}

// One thread sleeping on two channels: each send and each channel's last
// sender going ring the shared bell; a bell given to a channel that already
// holds a value rings at once, so the value is not slept past.
TEST(Channel, RingsItsReceiversDoorbell) {
  auto bell = std::make_shared<Doorbell>();
  auto [a_tx, a_rx] = make_channel<int>();
  auto [b_tx, b_rx] = make_channel<int>();
  ASSERT_TRUE(b_tx.send(7));
  a_rx.ring_on_send(bell);
  EXPECT_EQ(bell->rings(), 0u);
  b_rx.ring_on_send(bell);
  EXPECT_EQ(bell->rings(), 1u) << "a value already waiting";

  std::uint64_t seen = bell->rings();
  std::thread sender([tx = a_tx] { EXPECT_TRUE(tx.send(1)); });
  bell->wait(seen);  // would hang without the ring
  sender.join();
  EXPECT_EQ(a_rx.try_recv().value_or(-1), 1);

  seen = bell->rings();
  { auto gone = std::move(b_tx); }
  EXPECT_TRUE(bell->wait_for(seen, 0ms)) << "the last sender's going";
  EXPECT_EQ(b_rx.try_recv().value_or(-1), 7);
  EXPECT_EQ(b_rx.try_recv().error(), RecvError::Disconnected);
  seen = bell->rings();
  EXPECT_FALSE(bell->wait_for(seen, 1ms)) << "nothing happened";
}

// A receiver that sleeps elsewhere (a completion queue) is woken through a
// Bell of its own, and must be able to stop the ringing before what the bell
// wakes goes away.
TEST(Channel, RingsAnyBellUntilTheReceiverStopsIt) {
  struct CountingBell final : Bell {
    void ring() override { ++rings; }
    int rings = 0;  // rung under the channel's lock
  };
  auto bell = std::make_shared<CountingBell>();
  auto [tx, rx] = make_channel<int>();
  rx.ring_on_send(bell);
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(bell->rings, 1);
  rx.ring_on_send(nullptr);
  ASSERT_TRUE(tx.send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(bell->rings, 1) << "rung after it was taken away";
  EXPECT_EQ(bell.use_count(), 1) << "the channel still holds it";
  EXPECT_EQ(rx.try_recv().value_or(-1), 1);
}

TEST(Thread, GivesTheOperatingSystemTheFirstFifteenBytes) {
  std::string seen;
  spawn_named("ostrel-verb-outcomes", [&] { seen = current_thread_name(); }).join();
  EXPECT_EQ(seen, "ostrel-verb-out");
  spawn_named("ostrel-verbs", [&] { seen = current_thread_name(); }).join();
  EXPECT_EQ(seen, "ostrel-verbs");
}

}  // namespace
}  // namespace ostrel::ingest
