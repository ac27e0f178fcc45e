// The intervention intake: a jitter buffer that orders, delays and releases
// intervention steps, and StreamIntake, which feeds it from the incoming ring.
//
// Intervention steps arrive on other threads (teleoperation packets from the
// media plane, steps of plane-delivered chunks) with network jitter, possibly
// duplicated, late or out of order, and a newer chunk may supersede an older
// one. The producers push TimedActions into a single-producer single-consumer
// ring (1024 slots; a full ring drops at the producer). The consumer side, a
// StreamIntake inside GateShared behind the intake mutex, drains the ring into
// its JitterBuffer, which keeps one queue per lane ordered by seq, holds each
// step back for the playout delay and releases at most one step per pop.
//
// Thread safety: JitterBuffer and StreamIntake are not synchronised; every
// call must hold the intake mutex (GateShared does this). The ring's producer
// end is used by the intake threads under their own lock.
#ifndef OSTREL_GATE_JITTER_H_
#define OSTREL_GATE_JITTER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/gate/action.h"
#include "ostrel/ingest/ring.h"
#include "ostrel/types/space.h"

namespace ostrel::gate {

// Which stream a step came from; indexes the buffer's lanes.
enum class IntakeLane : std::uint8_t { Media = 0, Plane = 1 };

// Identity of the chunk a plane step belongs to: the chunk's seq and its
// t_emitted_ns (0 meaning not set).
struct StreamId {
  std::uint64_t chunk_seq = 0;
  std::int64_t t_emitted_ns = 0;
  bool operator==(const StreamId&) const = default;
};

// One intervention step.
struct TimedAction {
  OwnedAction action;
  // Set for plane chunk steps, absent for media-plane steps.
  std::optional<StreamId> stream;
  // Ordering key within the lane: the packet's sequence number (media) or the
  // intake's running step counter (plane).
  std::uint64_t seq = 0;
  // Session time from which the step is due, before the playout delay.
  std::int64_t t_ns = 0;
  IntakeLane lane = IntakeLane::Media;
};

class JitterBuffer {
 public:
  static constexpr std::int64_t kDefaultPlayoutDelayNs = 20'000'000;
  // Steps queued per lane at most; the incoming ring's size, so a full drain
  // of the ring always fits an empty lane.
  static constexpr std::size_t kDefaultLaneCapacity = 1024;

  // A negative playout delay counts as 0. keep_on_new_stream: a newer chunk
  // keeps the lane's queued steps (replan ChunkBoundary) instead of discarding
  // them (Immediate, Blend). Allocates both lanes' storage once, here.
  JitterBuffer(std::int64_t playout_delay_ns, bool keep_on_new_stream,
               std::size_t lane_capacity = kDefaultLaneCapacity);

  // Files one step in its lane, or drops it and counts the drop: stale (an
  // older chunk than the lane's current one), late (seq not newer than the
  // lane's last popped seq) or overflow (the lane is full). A step whose seq
  // is already queued replaces the queued one. Does not allocate.
  //
  // The first step of a newer chunk ends the lane's current one: unless
  // keep_on_new_stream, the queued steps are discarded and the newer chunk
  // is moved earlier so that its first step is due when the displaced head
  // would have been, by at most the playout delay (never before its own
  // t_ns); all its steps move by the same amount, and so do the steps of
  // every later chunk of the claim, so that a stream keeps its turn when it
  // finds the lane empty. The newest chunk thus always wins, and a stream of
  // chunks at any rate keeps playing at its own rate.
  void ingest(TimedAction&& step);
  void ingest(const TimedAction& step) { ingest(TimedAction(step)); }

  // Removes and returns the one step to play at now_ns, if any: the due head
  // (lowest seq) of lane 0, unless lane 1's head is due with a strictly
  // earlier t_ns. A head is due once now_ns >= t_ns + playout delay.
  std::optional<OwnedAction> pop_due(std::int64_t now_ns);

  // The earliest time at which pop_due would return a step (the earlier of
  // the two heads' due times), or none with both lanes empty.
  std::optional<std::int64_t> next_due_ns() const;

  // Discards every queued step of both lanes and forgets both lanes' chunk
  // identity; each lane's last popped seq stays.
  void clear();

  std::int64_t playout_delay_ns() const { return playout_delay_ns_; }
  bool keep_on_new_stream() const { return keep_on_new_stream_; }
  std::uint64_t late_dropped() const { return late_dropped_; }
  std::uint64_t stale_dropped() const { return stale_dropped_; }
  std::uint64_t overflow_dropped() const { return overflow_dropped_; }
  std::size_t queued(IntakeLane lane) const { return lane_of(lane).size(); }
  std::optional<std::uint64_t> last_popped(IntakeLane lane) const { return lane_of(lane).last_popped; }

 private:
  // The queued steps of one lane, ordered by seq, in fixed storage: the steps
  // sit in a slot pool and a sorted ring of (seq, slot) keys orders them, so
  // an out-of-order insertion shifts 16-byte keys rather than whole steps.
  class Lane {
   public:
    explicit Lane(std::size_t capacity);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const TimedAction& front() const { return slots_[keys_[head_].slot]; }
    TimedAction& front() { return slots_[keys_[head_].slot]; }
    // Frees the front slot (the caller has taken what it needs from it).
    void drop_front();
    // False when the lane is full and seq is not already queued.
    bool insert(TimedAction&& step);
    void discard_all();

    std::optional<std::uint64_t> last_popped;
    std::optional<StreamId> stream;
    // Added to the t_ns of every chunk step (0 or negative, never below
    // minus the playout delay): a chunk that displaced queued steps plays
    // from the displaced head's turn, and later chunks keep that turn. Only
    // decreases until clear().
    std::int64_t shift_ns = 0;

   private:
    struct Key {
      std::uint64_t seq;
      std::size_t slot;
    };
    Key& key(std::size_t i) { return keys_[(head_ + i) & mask_]; }

    std::vector<TimedAction> slots_;
    std::vector<std::size_t> free_;
    std::vector<Key> keys_;  // capacity rounded up to a power of two
    std::size_t mask_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  Lane& lane_of(IntakeLane lane) { return lanes_[lane == IntakeLane::Media ? 0 : 1]; }
  const Lane& lane_of(IntakeLane lane) const { return lanes_[lane == IntakeLane::Media ? 0 : 1]; }
  bool head_due(const Lane& lane, std::int64_t now_ns) const { return !lane.empty() && due_of(lane) <= now_ns; }
  // The non-empty lane's head's due time: t_ns + playout delay, saturated.
  std::int64_t due_of(const Lane& lane) const;

  Lane lanes_[2];
  std::int64_t playout_delay_ns_;
  bool keep_on_new_stream_;
  std::uint64_t late_dropped_ = 0;
  std::uint64_t stale_dropped_ = 0;
  std::uint64_t overflow_dropped_ = 0;
};

// The jitter buffer's keep_on_new_stream for a declared replan policy: a
// newer chunk keeps the queued steps only under ChunkBoundary.
inline bool keeps_queue_on_new_chunk(types::ReplanPolicy replan) {
  return replan == types::ReplanPolicy::ChunkBoundary;
}

inline constexpr std::size_t kIntakeSlots = 1024;
using IntakeProducer = ingest::SpscProducer<TimedAction, kIntakeSlots>;
using IntakeConsumer = ingest::SpscConsumer<TimedAction, kIntakeSlots>;

// The incoming ring's consumer end and the jitter buffer it feeds. Lives in
// GateShared behind the intake mutex for the whole session.
class StreamIntake {
 public:
  StreamIntake(IntakeConsumer incoming, std::int64_t playout_delay_ns, bool keep_on_new_stream);

  // Moves every step waiting in the ring into the buffer, in ring order, then
  // pops the step due at now_ns, if any.
  std::optional<OwnedAction> pop_due(std::int64_t now_ns);

  // Moves every step waiting in the ring into the buffer, then
  // JitterBuffer::next_due_ns.
  std::optional<std::int64_t> next_due_ns();

  // Discards the ring's waiting steps and the buffer's queued steps and chunk
  // identities (JitterBuffer::clear).
  void clear();

  const JitterBuffer& buffer() const { return buffer_; }

 private:
  void drain();

  IntakeConsumer incoming_;
  JitterBuffer buffer_;
};

}  // namespace ostrel::gate

#endif  // OSTREL_GATE_JITTER_H_
