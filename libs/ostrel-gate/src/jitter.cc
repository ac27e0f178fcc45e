#include "ostrel/gate/jitter.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace ostrel::gate {

JitterBuffer::Lane::Lane(std::size_t capacity)
    : slots_(capacity), keys_(std::bit_ceil(capacity < 1 ? std::size_t{1} : capacity)) {
  mask_ = keys_.size() - 1;
  free_.reserve(capacity);
  for (std::size_t i = capacity; i > 0; --i) free_.push_back(i - 1);
}

void JitterBuffer::Lane::drop_front() {
  free_.push_back(keys_[head_].slot);
  head_ = (head_ + 1) & mask_;
  --size_;
}

bool JitterBuffer::Lane::insert(TimedAction&& step) {
  // Lowest position whose seq is not below step.seq. Steps mostly arrive in
  // order, so check the back first.
  std::size_t pos = size_;
  if (size_ > 0 && key(size_ - 1).seq >= step.seq) {
    std::size_t lo = 0;
    std::size_t hi = size_ - 1;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (key(mid).seq < step.seq) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    pos = lo;
    if (key(pos).seq == step.seq) {
      slots_[key(pos).slot] = std::move(step);
      return true;
    }
  }
  if (free_.empty()) return false;
  const std::size_t slot = free_.back();
  free_.pop_back();
  slots_[slot] = std::move(step);
  if (pos == 0 && size_ > 0) {
    head_ = (head_ + mask_) & mask_;  // grow at the front
  } else {
    for (std::size_t i = size_; i > pos; --i) key(i) = key(i - 1);
  }
  key(pos) = Key{slots_[slot].seq, slot};
  ++size_;
  return true;
}

void JitterBuffer::Lane::discard_all() {
  while (size_ > 0) {
    // Release what the step holds (a heap buffer, a part name) now, not when
    // the slot is next reused.
    slots_[keys_[head_].slot] = TimedAction{};
    free_.push_back(keys_[head_].slot);
    head_ = (head_ + 1) & mask_;
    --size_;
  }
}

JitterBuffer::JitterBuffer(std::int64_t playout_delay_ns, bool keep_on_new_stream,
                           std::size_t lane_capacity)
    : lanes_{Lane(lane_capacity), Lane(lane_capacity)},
      playout_delay_ns_(playout_delay_ns < 0 ? 0 : playout_delay_ns),
      keep_on_new_stream_(keep_on_new_stream) {}

void JitterBuffer::ingest(TimedAction&& step) {
  Lane& lane = lane_of(step.lane);
  if (step.stream && lane.stream != step.stream) {
    if (lane.stream) {
      const StreamId& cur = *lane.stream;
      const StreamId& id = *step.stream;
      const bool stale = id.chunk_seq <= cur.chunk_seq ||
                         (id.t_emitted_ns != 0 && cur.t_emitted_ns != 0 && id.t_emitted_ns <= cur.t_emitted_ns);
      if (stale) {
        ++stale_dropped_;
        return;
      }
    }
    if (!keep_on_new_stream_ && !lane.empty()) {
      // The newer chunk takes over the displaced head's turn: its first step
      // is due when that head would have been (it would wait a whole playout
      // delay otherwise, and a chunk stream faster than that delay would
      // never play), but never before the step's own t_ns. Its later steps
      // keep their spacing.
      std::int64_t earlier = 0;
      if (__builtin_sub_overflow(lane.front().t_ns, step.t_ns, &earlier)) {
        earlier = lane.front().t_ns > step.t_ns ? 0 : -playout_delay_ns_;
      }
      lane.shift_ns = std::clamp(std::min(earlier, lane.shift_ns), -playout_delay_ns_, std::int64_t{0});
      lane.discard_all();
    }
    // A chunk that finds the lane empty keeps the stream's turn: were it to
    // wait the whole delay again, a stream whose chunks each play before the
    // next arrives would play only every other chunk.
    lane.stream = step.stream;
  }
  if (step.stream && __builtin_add_overflow(step.t_ns, lane.shift_ns, &step.t_ns)) {
    step.t_ns = std::numeric_limits<std::int64_t>::min();  // only a negative shift can overflow
  }
  if (lane.last_popped && step.seq <= *lane.last_popped) {
    ++late_dropped_;
    return;
  }
  if (!lane.insert(std::move(step))) ++overflow_dropped_;
}

std::int64_t JitterBuffer::due_of(const Lane& lane) const {
  // t_ns may sit near the top of the range (a saturated offset); such a step
  // is never due rather than wrapping into the past.
  std::int64_t due = 0;
  if (__builtin_add_overflow(lane.front().t_ns, playout_delay_ns_, &due)) {
    due = std::numeric_limits<std::int64_t>::max();
    if (lane.front().t_ns < 0) due = std::numeric_limits<std::int64_t>::min();
  }
  return due;
}

std::optional<std::int64_t> JitterBuffer::next_due_ns() const {
  std::optional<std::int64_t> next;
  for (const Lane& lane : lanes_) {
    if (!lane.empty()) next = std::min(next.value_or(std::numeric_limits<std::int64_t>::max()), due_of(lane));
  }
  return next;
}

std::optional<OwnedAction> JitterBuffer::pop_due(std::int64_t now_ns) {
  Lane& media = lanes_[0];
  Lane& plane = lanes_[1];
  const bool media_due = head_due(media, now_ns);
  const bool plane_due = head_due(plane, now_ns);
  Lane* chosen = nullptr;
  if (media_due) {
    chosen = plane_due && plane.front().t_ns < media.front().t_ns ? &plane : &media;
  } else if (plane_due) {
    chosen = &plane;
  } else {
    return std::nullopt;
  }
  // Moved straight from the slot into the result: one copy of the values.
  TimedAction& head = chosen->front();
  chosen->last_popped = head.seq;
  std::optional<OwnedAction> out(std::move(head.action));
  chosen->drop_front();
  return out;
}

void JitterBuffer::clear() {
  for (Lane& lane : lanes_) {
    lane.discard_all();
    lane.stream.reset();
    lane.shift_ns = 0;
  }
}

StreamIntake::StreamIntake(IntakeConsumer incoming, std::int64_t playout_delay_ns, bool keep_on_new_stream)
    : incoming_(std::move(incoming)), buffer_(playout_delay_ns, keep_on_new_stream) {}

void StreamIntake::drain() {
  while (incoming_.pop_into([this](TimedAction&& step) { buffer_.ingest(std::move(step)); })) {
  }
}

std::optional<OwnedAction> StreamIntake::pop_due(std::int64_t now_ns) {
  drain();
  return buffer_.pop_due(now_ns);
}

std::optional<std::int64_t> StreamIntake::next_due_ns() {
  drain();
  return buffer_.next_due_ns();
}

void StreamIntake::clear() {
  incoming_.clear();
  buffer_.clear();
}

}  // namespace ostrel::gate
