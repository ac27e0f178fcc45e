/*
 * Tests the two-lane JitterBuffer and the StreamIntake that feeds it from an SPSC ring. Each lane
 * plays in seq order, and a step is due once its t_ns plus the playout delay is reached. A seq at
 * or below the lane's last popped seq is late. A plane step from an older or earlier-emitted chunk
 * is stale. A newer chunk discards the lane's queue unless keep_on_new_stream is set, and shifts
 * its own times earlier by at most the delay. Scripted cases pin single rules, and a randomised
 * run compares every operation against an ordered-map model written from the same rules.
 */
#include "ostrel/gate/jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ostrel::gate {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kDelay = 20 * kMs;
// Lane 0 is media and lane 1 is plane; the case names refer to them by number.
constexpr IntakeLane kMedia = IntakeLane::Media;
constexpr IntakeLane kPlane = IntakeLane::Plane;

// One step whose first value tags it, so a pop shows which step came out.
TimedAction step(IntakeLane lane, std::uint64_t seq, std::int64_t t_ns, double tag,
                 std::optional<StreamId> stream = std::nullopt) {
  TimedAction s;
  // The tag is the only value in the step.
  s.action.values = types::StepValues{tag};
  s.lane = lane;
  s.seq = seq;
  s.t_ns = t_ns;
  s.stream = stream;
  return s;
}

// A scripted operation on one buffer: ingest a step, pop at a time (expecting
// a tag or nothing), or clear.
struct Op {
  // Each Op uses only the fields its kind needs and leaves the rest at their defaults.
  enum Kind { kIngest, kPop, kClear } kind;
  TimedAction step{};
  std::int64_t now = 0;
  std::optional<double> expect;
};
Op in(IntakeLane lane, std::uint64_t seq, std::int64_t t_ns, double tag, std::optional<StreamId> stream = {}) {
  return Op{Op::kIngest, step(lane, seq, t_ns, tag, stream), 0, std::nullopt};
}
// An empty expect means the pop must return nothing at that time.
Op pop(std::int64_t now, std::optional<double> expect) { return Op{Op::kPop, {}, now, expect}; }
Op clear() { return Op{Op::kClear, {}, 0, std::nullopt}; }

// late and stale are the drop counts expected after all ops; overflow is always expected to be
// zero here.
struct Case {
  std::string name;
  bool keep_on_new_stream;
  std::vector<Op> ops;
  std::uint64_t late = 0;
  std::uint64_t stale = 0;
};

// The latest scripted t_ns is 900 ms, and 900 + 20 is below 1000, so every queued step is due at
// this time.
constexpr std::int64_t kLater = 1000 * kMs;  // everything queued is due by then
// With t_ns = kMax − 5, adding the delay would overflow. The case expects a pop at kMax to succeed
// and at kMax − 1 to fail, so the due time saturates at kMax instead of wrapping.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(JitterBufferTest, ScriptedCases) {
  // For the displaced-head case, chunk 1's head is at 0 and chunk 2 arrives at 15 ms. The shift is
  // min(0, 0 − 15 ms) = −15 ms, inside [−20 ms, 0]. Step 3 therefore moves to 0 and is due at 20
  // ms, and step 4 moves to 10 ms and is due at 30 ms. In the at-most case, 0 − 50 ms is clamped
  // to −20 ms, so step 2 is due at 30 + 20 = 50 ms.
  const std::vector<Case> cases = {
      {"a step is held back for the playout delay",
       false,
       {in(kMedia, 1, 100 * kMs, 1), pop(100 * kMs + 10 * kMs, {}), pop(100 * kMs + kDelay - 1, {}),
        pop(100 * kMs + kDelay, 1)}},
      {"steps play in seq order; a seq at or below the last popped one is late",
       false,
       {in(kMedia, 5, 0, 5), in(kMedia, 4, 0, 4), pop(kLater, 4), pop(kLater, 5), in(kMedia, 4, 0, 44),
        in(kMedia, 5, 0, 55), pop(kLater, {})},
       2, 0},
      {"a duplicate still queued replaces the queued step uncounted",
       false,
       {in(kMedia, 3, 0, 1), in(kMedia, 3, 0, 2), pop(kLater, 2), pop(kLater, {})}},
      {"an undue head holds back a due step with a higher seq",
       false,
       {in(kMedia, 1, 500 * kMs, 1), in(kMedia, 2, 0, 2), pop(100 * kMs, {}), pop(500 * kMs + kDelay, 1),
        pop(500 * kMs + kDelay, 2)}},
      {"both heads due at the same time: lane 0 first",
       false,
       {in(kPlane, 1, 0, 10), in(kMedia, 1, 0, 20), pop(kLater, 20), pop(kLater, 10)}},
      {"lane 1 first when its due head is strictly earlier",
       false,
       {in(kMedia, 1, 5 * kMs, 20), in(kPlane, 1, 3 * kMs, 10), pop(kLater, 10), pop(kLater, 20)}},
      {"lane 1 plays while lane 0's head is not due",
       false,
       {in(kMedia, 1, 900 * kMs, 20), in(kPlane, 1, 0, 10), pop(30 * kMs, 10), pop(30 * kMs, {})}},
      {"a step of an older chunk is stale",
       false,
       {in(kPlane, 1, 0, 1, StreamId{7, 1000}), in(kPlane, 2, 0, 2, StreamId{6, 2000}), pop(kLater, 1),
        pop(kLater, {})},
       0, 1},
      {"a newer chunk seq with an older emission time is stale; emission time 0 is not compared",
       false,
       {in(kPlane, 1, 0, 1, StreamId{7, 1000}), in(kPlane, 2, 0, 2, StreamId{8, 900}),
        in(kPlane, 3, 0, 3, StreamId{8, 0}), pop(kLater, 3), pop(kLater, {})},
       0, 1},
      {"a newer chunk discards the older chunk's queue",
       false,
       {in(kPlane, 1, 0, 1, StreamId{7, 1000}), in(kPlane, 2, 0, 2, StreamId{7, 1000}),
        in(kPlane, 3, 0, 3, StreamId{8, 0}), pop(kLater, 3), pop(kLater, {})}},
      {"a newer chunk takes the displaced head's turn and keeps its own spacing",
       false,
       {in(kPlane, 1, 0, 1, StreamId{1, 0}), in(kPlane, 2, 10 * kMs, 2, StreamId{1, 0}),
        in(kPlane, 3, 15 * kMs, 3, StreamId{2, 0}), in(kPlane, 4, 25 * kMs, 4, StreamId{2, 0}),
        pop(kDelay - 1, {}), pop(kDelay, 3), pop(10 * kMs + kDelay - 1, {}), pop(10 * kMs + kDelay, 4)}},
      {"a newer chunk moves earlier by at most the playout delay",
       false,
       {in(kPlane, 1, 0, 1, StreamId{1, 0}), in(kPlane, 2, 50 * kMs, 2, StreamId{2, 0}), pop(50 * kMs - 1, {}),
        pop(50 * kMs, 2)}},
      {"a newer chunk after the lane ran empty waits the whole playout delay when nothing was displaced",
       false,
       {in(kPlane, 1, 0, 1, StreamId{1, 0}), pop(kDelay, 1), in(kPlane, 2, 5 * kMs, 2, StreamId{2, 0}),
        pop(5 * kMs + kDelay - 1, {}), pop(5 * kMs + kDelay, 2)}},
      {"a newer chunk after the lane ran empty keeps the stream's turn",
       false,
       {in(kPlane, 1, 0, 1, StreamId{1, 0}), in(kPlane, 2, 10 * kMs, 2, StreamId{2, 0}), pop(kDelay, 2),
        in(kPlane, 3, 30 * kMs, 3, StreamId{3, 0}), pop(30 * kMs + 10 * kMs - 1, {}),
        pop(30 * kMs + 10 * kMs, 3)}},
      {"a later displaced head does not delay the newer chunk",
       false,
       {in(kPlane, 1, 90 * kMs, 1, StreamId{1, 0}), in(kPlane, 2, 0, 2, StreamId{2, 0}), pop(kDelay - 1, {}),
        pop(kDelay, 2)}},
      {"with keep_on_new_stream the newer chunk queues behind the older one, on its own times",
       true,
       {in(kPlane, 1, 0, 1, StreamId{7, 1000}), in(kPlane, 2, 0, 2, StreamId{7, 1000}),
        in(kPlane, 3, 15 * kMs, 3, StreamId{8, 0}), pop(kDelay, 1), pop(kDelay, 2), pop(kDelay, {}),
        pop(15 * kMs + kDelay, 3)}},
      {"a newer chunk only discards its own lane",
       false,
       {in(kMedia, 1, 0, 100), in(kPlane, 1, 0, 1, StreamId{7, 1}), in(kPlane, 2, 0, 2, StreamId{8, 2}),
        pop(kLater, 100), pop(kLater, 2), pop(kLater, {})}},
      {"a newer chunk's steps are still late at or below the last popped seq",
       false,
       {in(kPlane, 4, 0, 1, StreamId{7, 1}), pop(kLater, 1), in(kPlane, 4, 0, 2, StreamId{8, 2}),
        in(kPlane, 5, 0, 3, StreamId{8, 2}), pop(kLater, 3)},
       1, 0},
      {"after a clear lane 1 takes any chunk; lane 0 still rejects played seqs",
       false,
       {in(kMedia, 5, 0, 5), pop(kLater, 5), in(kPlane, 1, 0, 1, StreamId{7, 1000}), in(kMedia, 6, 0, 6), clear(),
        pop(kLater, {}), in(kPlane, 2, 0, 2, StreamId{6, 500}), in(kMedia, 5, 0, 55), in(kMedia, 7, 0, 7),
        pop(kLater, 7), pop(kLater, 2), pop(kLater, {})},
       1, 0},
      {"a due time past the end of the timeline is never due",
       false,
       {in(kMedia, 1, kMax - 5, 1), pop(kMax - 1, {}), pop(kMax, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh buffer, so no counters or last-popped seqs carry over between cases.
    JitterBuffer buf(kDelay, c.keep_on_new_stream);
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      // This trace nests inside the case trace, so a failure names both the case and the op index.
      SCOPED_TRACE("op " + std::to_string(i));
      const Op& op = c.ops[i];
      switch (op.kind) {
        case Op::kIngest:
          buf.ingest(op.step);
          break;
        case Op::kClear:
          buf.clear();
          break;
        case Op::kPop: {
          // pop_due chooses across both lanes and returns the next due step, or nothing.
          const std::optional<OwnedAction> got = buf.pop_due(op.now);
          ASSERT_EQ(got.has_value(), op.expect.has_value());
          if (got) {
            EXPECT_EQ(got->values[0], *op.expect);
          }
          break;
        }
      }
    }
    // The counters are checked only after the whole script has run, so they add up drops from
    // every op.
    EXPECT_EQ(buf.late_dropped(), c.late);
    EXPECT_EQ(buf.stale_dropped(), c.stale);
    EXPECT_EQ(buf.overflow_dropped(), 0u);
  }
}

TEST(JitterBufferTest, OnlyChunkBoundaryReplanKeepsTheQueueOnANewChunk) {
  // This maps the replan policy to keep_on_new_stream; only ChunkBoundary keeps the queued steps
  // of the older chunk.
  EXPECT_TRUE(keeps_queue_on_new_chunk(types::ReplanPolicy::ChunkBoundary));
  EXPECT_FALSE(keeps_queue_on_new_chunk(types::ReplanPolicy::Immediate));
  EXPECT_FALSE(keeps_queue_on_new_chunk(types::ReplanPolicy::Blend));
}

TEST(JitterBufferTest, NegativePlayoutDelayCountsAsZero) {
  // The negative delay is clamped to 0, so the step at 40 ns is due at exactly 40.
  JitterBuffer buf(-5 * kMs, false);
  EXPECT_EQ(buf.playout_delay_ns(), 0);
  buf.ingest(step(kMedia, 1, 40, 1));
  EXPECT_FALSE(buf.pop_due(39).has_value());
  EXPECT_TRUE(buf.pop_due(40).has_value());
}

TEST(JitterBufferTest, FullLaneDropsAndCountsButStillReplacesQueuedSeqs) {
  // Capacity applies to each lane separately.
  JitterBuffer buf(0, false, /*lane_capacity=*/3);
  for (std::uint64_t seq : {10, 30, 20}) buf.ingest(step(kMedia, seq, 0, static_cast<double>(seq)));
  // Seq 25 is new and the media lane already holds 10, 20 and 30, so it is dropped and counted.
  buf.ingest(step(kMedia, 25, 0, 25));
  EXPECT_EQ(buf.overflow_dropped(), 1u);
  buf.ingest(step(kMedia, 20, 0, 21));  // a duplicate replaces even when full
  EXPECT_EQ(buf.overflow_dropped(), 1u);
  buf.ingest(step(kPlane, 1, 0, 1));  // the other lane has room of its own
  EXPECT_EQ(buf.queued(kMedia), 3u);
  EXPECT_EQ(buf.queued(kPlane), 1u);
  std::vector<double> out;
  while (auto a = buf.pop_due(0)) out.push_back(a->values[0]);
  EXPECT_EQ(out, (std::vector<double>{10, 21, 30, 1})) << "equal due times go to lane 0";
}

// The buffer against a literal model (an ordered map per lane), over seeded
// random traffic: out-of-order and duplicate seqs, chunk changes, clears and
// pops at advancing times, with a lane small enough to wrap its storage.
TEST(JitterBufferTest, MatchesAnOrderedMapModel) {
  // last_popped drives the late rule and stream the stale rule. shift is the offset added to this
  // lane's stream steps after a replace. The map keeps the queue in seq order, as the buffer must.
  struct ModelLane {
    std::optional<std::uint64_t> last_popped;
    std::optional<StreamId> stream;
    std::int64_t shift = 0;
    std::map<std::uint64_t, TimedAction> queue;
  };
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_on_new_stream" : "discard on new stream");
    // Seeding from a constant makes each run repeat the same traffic; the two keep values get
    // different seeds.
    std::mt19937_64 rng(20240611 + keep);
    // 64 slots are few enough for the random traffic to fill a lane and hit overflow.
    JitterBuffer buf(kDelay, keep, /*lane_capacity=*/64);
    ModelLane model[2];
    std::uint64_t late = 0, stale = 0, overflow = 0;
    std::int64_t now = 0;
    std::uint64_t next_seq[2] = {0, 0};
    std::uint64_t chunk = 1;
    for (int iter = 0; iter < 20000; ++iter) {
      // This gives about 60 % ingests, 37 % pops and 3 % clears.
      const int r = static_cast<int>(rng() % 100);
      if (r < 60) {
        const int l = static_cast<int>(rng() % 2);
        next_seq[l] += rng() % 3;
        // next_seq advances by 0 to 2 each time, and the seq is taken up to 4 below it, so steps
        // arrive out of order and repeat.
        const std::uint64_t seq = next_seq[l] - rng() % 5;  // some out of order, some duplicates
        std::optional<StreamId> stream;
        if (l == 1) {
          // A new chunk starts about one time in ten. One step in eight reuses the previous chunk
          // number to provoke stale drops, and one in four has emission time 0, which is never
          // compared.
          if (rng() % 10 == 0) ++chunk;
          const std::uint64_t c = chunk - (rng() % 8 == 0 ? 1 : 0);
          stream = StreamId{c, static_cast<std::int64_t>(rng() % 4 == 0 ? 0 : c * 10)};
        }
        // Due times are spread from 0 to 39 ms ahead of now; the iteration number is the tag.
        TimedAction s = step(l == 0 ? kMedia : kPlane, seq, now + static_cast<std::int64_t>(rng() % 40) * kMs,
                             static_cast<double>(iter), stream);
        // The model, written straight from the rules.
        ModelLane& m = model[l];
        bool dropped = false;
        if (stream && m.stream != stream) {
          // A stream counts as stale if its chunk seq is not newer, or if both emission times are
          // set and the new one is not later.
          if (m.stream && (stream->chunk_seq <= m.stream->chunk_seq ||
                           (stream->t_emitted_ns != 0 && m.stream->t_emitted_ns != 0 &&
                            stream->t_emitted_ns <= m.stream->t_emitted_ns))) {
            ++stale;
            dropped = true;
          } else {
            // The clamp keeps the shift between −kDelay and 0. Taking the min with the previous
            // shift keeps an earlier pull-forward when the displaced head is later than the new
            // step.
            if (!keep && !m.queue.empty()) {
              m.shift = std::clamp(std::min(m.shift, m.queue.begin()->second.t_ns - s.t_ns), -kDelay,
                                   std::int64_t{0});
              m.queue.clear();
            }
            // An accepted new stream becomes the lane's stream even with keep set; only the queue
            // is kept.
            m.stream = stream;
          }
        }
        // Lateness is checked only if the step survived the stale check, so each drop is counted
        // once.
        if (!dropped && m.last_popped && seq <= *m.last_popped) {
          ++late;
          dropped = true;
        }
        if (!dropped) {
          // A full lane refuses only new seqs; an already queued seq is replaced.
          if (m.queue.size() == 64 && !m.queue.contains(seq)) {
            ++overflow;
          } else {
            m.queue[seq] = s;
            // Only steps carrying a stream are shifted, so media steps keep their own times.
            if (stream) m.queue[seq].t_ns += m.shift;
          }
        }
        // The model has already copied the step, so the buffer can take it by move.
        buf.ingest(std::move(s));
      } else if (r < 97) {
        // Time advances 0 to 9 ms before each pop, so several pops can fall at the same time.
        now += static_cast<std::int64_t>(rng() % 10) * kMs;
        const auto due = [&](const ModelLane& m) {
          return !m.queue.empty() && m.queue.begin()->second.t_ns + kDelay <= now;
        };
        int chosen = -1;
        if (due(model[0])) {
          // Lane 1 wins only when its due head is strictly earlier; a tie goes to lane 0.
          chosen = due(model[1]) && model[1].queue.begin()->second.t_ns < model[0].queue.begin()->second.t_ns ? 1 : 0;
        } else if (due(model[1])) {
          chosen = 1;
        }
        const std::optional<OwnedAction> got = buf.pop_due(now);
        ASSERT_EQ(got.has_value(), chosen >= 0) << "iteration " << iter;
        if (chosen >= 0) {
          auto head = model[chosen].queue.begin();
          ASSERT_EQ(got->values[0], head->second.action.values[0]) << "iteration " << iter;
          // Recording the popped seq makes any later arrival at or below it late.
          model[chosen].last_popped = head->first;
          model[chosen].queue.erase(head);
        }
      } else {
        // A clear resets queue, stream and shift but not last_popped, matching the scripted clear
        // case.
        buf.clear();
        for (ModelLane& m : model) {
          m.queue.clear();
          m.stream.reset();
          m.shift = 0;
        }
      }
      // Queue sizes are compared after every operation, so a divergence fails at the iteration
      // that caused it.
      ASSERT_EQ(buf.queued(kMedia), model[0].queue.size());
      ASSERT_EQ(buf.queued(kPlane), model[1].queue.size());
    }
    EXPECT_EQ(buf.late_dropped(), late);
    EXPECT_EQ(buf.stale_dropped(), stale);
    EXPECT_EQ(buf.overflow_dropped(), overflow);
    // These lower bounds confirm the traffic really exercised the late and stale rules.
    EXPECT_GT(late, 0u);
    EXPECT_GT(stale, 0u);
  }
}

TEST(StreamIntakeTest, DrainsTheRingInOrderAndClearsBothRingAndBuffer) {
  // make_spsc_ring returns the producer and consumer ends of a fixed-size ring.
  auto [tx, rx] = ingest::make_spsc_ring<TimedAction, kIntakeSlots>();
  // The intake uses zero delay with keep false, so every step is due at time 0.
  StreamIntake intake(std::move(rx), 0, false);
  ASSERT_TRUE(tx.try_push(step(kMedia, 2, 0, 2)));
  ASSERT_TRUE(tx.try_push(step(kMedia, 1, 0, 1)));
  // Seq 1 comes out first even though it was pushed second, so the pop moved both ring steps into
  // the buffer before choosing.
  auto first = intake.pop_due(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->values[0], 1) << "both ring steps reached the buffer before the pop";
  EXPECT_EQ(intake.buffer().queued(kMedia), 1u);

  // The pushed step has not been drained yet, so clear must empty the ring as well as the buffer.
  ASSERT_TRUE(tx.try_push(step(kMedia, 3, 0, 3)));  // still in the ring
  intake.clear();
  EXPECT_EQ(intake.buffer().queued(kMedia), 0u);
  EXPECT_FALSE(intake.pop_due(0).has_value()) << "the ring's waiting step went too";
  // Seq 1 is at or below the last popped seq, 1, so it is counted as late; seq 4 plays.
  ASSERT_TRUE(tx.try_push(step(kMedia, 1, 0, 1)));
  ASSERT_TRUE(tx.try_push(step(kMedia, 4, 0, 4)));
  auto next = intake.pop_due(0);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->values[0], 4) << "last popped survives a clear";
  EXPECT_EQ(intake.buffer().late_dropped(), 1u);
}

}  // namespace
}  // namespace ostrel::gate
