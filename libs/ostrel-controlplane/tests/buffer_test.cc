/*
 * Tests how client messages are classified and how the offline buffer behaves. The classification
 * covers which kinds may be dropped while offline and which wait for a feature flag. The buffer
 * must act as a bounded FIFO that evicts the oldest entry and counts each eviction. Replay must
 * send oldest first and keep everything when the receiving end is gone.
 */
#include "buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

#include "messages.h"
#include "ostrel/controlplane/client.h"
#include "ostrel/controlplane/flags.h"

namespace ostrel::controlplane {
namespace {

TEST(ClientMsgKindsTest, OfflineDroppableAndGatedKinds) {
  v0::ObservationUpdate series;
  series.mutable_series()->set_name("temp");
  v0::ObservationUpdate frame;
  frame.mutable_frame()->set_camera("wrist");
  v0::GateClientMessage status;
  status.mutable_status()->set_tick_rate_hz(50);
  v0::GateClientMessage verb_result;
  verb_result.mutable_verb_result();

  struct Case {
    const char* what;
    ClientMsg msg;
    bool droppable;
    std::optional<std::string_view> flag;
  };
  // Droppable kinds here are the ping, the ack, the still and the named-part proprio. Each of
  // these needs a flag except the ping. A default-part proprio (empty name) is neither droppable
  // nor gated behind kParts.
  const Case cases[] = {
      {"heartbeat ping", v0::HeartbeatPing(), true, std::nullopt},
      {"directive ack", test::ack("d"), true, flags::kPlaneAcks},
      {"still frame", test::still("wrist"), true, flags::kObsStills},
      {"named-part proprio", test::proprio("left"), true, flags::kParts},
      {"default-part proprio", test::proprio(""), false, std::nullopt},
      {"episode event", test::event(1), false, std::nullopt},
      {"gate status", status, false, std::nullopt},
      {"verb result", verb_result, false, std::nullopt},
      {"time series", series, false, std::nullopt},
      {"frame notice", frame, false, std::nullopt},
      {"register", test::register_request(), false, std::nullopt},
      {"negotiate", v0::NegotiateRequest(), false, std::nullopt},
      {"claim", v0::ClaimEpisodeRequest(), false, std::nullopt},
      {"handoff", v0::HandoffLeaseRequest(), false, std::nullopt},
      {"reset", v0::ResetRequest(), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_offline_droppable(c.msg), c.droppable);
    EXPECT_EQ(required_flag(c.msg), c.flag);
  }
}

// Random pushes and pops against a plain deque with the same capacity rule,
// across capacities below, at and above the initial storage.
TEST(OfflineBufferTest, BehavesLikeABoundedQueueThatEvictsTheOldest) {
  const std::size_t capacities[] = {0, 1, 3, 1024, 1500, 5000};
  for (std::size_t capacity : capacities) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    // The seed depends on the capacity, so each capacity runs its own sequence and a failure
    // reproduces exactly.
    std::mt19937 rng(7 + capacity);
    OfflineBuffer buffer(capacity);
    // A capacity of 0 is expected to act as 1, so a push always keeps at least the newest message.
    const std::size_t effective = capacity == 0 ? 1 : capacity;
    EXPECT_EQ(buffer.capacity(), effective);
    std::deque<std::int64_t> model;
    std::uint64_t model_evicted = 0;
    std::int64_t next = 0;
    for (int round = 0; round < 20000; ++round) {
      // Mostly pushes, so the buffer fills, wraps and grows.
      if (rng() % 4 != 0) {
        // The model evicts before it pushes when it is full. push must return true exactly when it
        // evicted. For example, at capacity 1 with one event held, the next push returns true and
        // the evicted count rises by one.
        const bool full = model.size() == effective;
        if (full) {
          model.pop_front();
          ++model_evicted;
        }
        model.push_back(next);
        ASSERT_EQ(buffer.push(test::event(next)), full);
        ++next;
      } else {
        auto got = buffer.pop_front();
        // A pop on an empty buffer must yield nothing. The continue skips the size and eviction
        // checks for that round.
        if (model.empty()) {
          ASSERT_FALSE(got.has_value());
          continue;
        }
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(test::label(*got), "event:" + std::to_string(model.front()));
        model.pop_front();
      }
      ASSERT_EQ(buffer.size(), model.size());
      ASSERT_EQ(buffer.evicted(), model_evicted);
    }
  }
}

TEST(OfflineBufferTest, ReplaySendsOldestFirstAndKeepsWhatCouldNotBeSent) {
  OfflineBuffer buffer(8);
  for (int i = 0; i < 5; ++i) buffer.push(test::event(i));

  auto [dead_tx, dead_rx] = ingest::make_channel<ClientMsg>();
  { auto gone = std::move(dead_rx); }  // receiver gone: the first send fails
  // A failed replay returns false and loses nothing: all five events stay held, so a later
  // connection can send them.
  EXPECT_FALSE(buffer.replay_into(dead_tx));
  EXPECT_EQ(buffer.size(), 5u);

  auto [tx, rx] = ingest::make_channel<ClientMsg>();
  EXPECT_TRUE(buffer.replay_into(tx));
  EXPECT_TRUE(buffer.empty());
  std::vector<std::string> sent;
  while (auto msg = rx.try_recv()) sent.push_back(test::label(*msg));
  // The order event:0 through event:4 shows the oldest is sent first, and the emptied buffer shows
  // that a successful replay takes everything.
  EXPECT_EQ(sent, test::event_labels(0, 5));
}

}  // namespace
}  // namespace ostrel::controlplane
