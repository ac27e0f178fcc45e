/*
 * Implements the bounded ring declared in buffer.h, and the test for messages not worth keeping
 * offline. push evicts the front once len_ reaches capacity_, or else grows storage when every
 * slot is taken, then writes at the back. pop_front and replay_into consume from head_ and reset
 * each vacated slot to an empty ClientMsg.
 */
#include "buffer.h"

#include <algorithm>
#include <utility>

namespace ostrel::controlplane {

bool is_offline_droppable(const ClientMsg& msg) {
  if (std::holds_alternative<v0::HeartbeatPing>(msg)) return true;
  if (const auto* gate = std::get_if<v0::GateClientMessage>(&msg)) {
    return gate->has_ack();
  }
  if (const auto* obs = std::get_if<v0::ObservationUpdate>(&msg)) {
    // Proprioception counts only when it names a part; with an empty part it is kept.
    return obs->has_still() || (obs->has_proprio() && !obs->proprio().part().empty());
  }
  return false;
}

namespace {
constexpr std::size_t kInitialSlots = 1024;
}

OfflineBuffer::OfflineBuffer(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  // A capacity of 3000 starts with 1024 slots, then grows to 2048 and then 3000.
  slots_.resize(std::min(capacity_, kInitialSlots));
}

void OfflineBuffer::grow_if_full() {
  if (len_ < slots_.size() || slots_.size() == capacity_) return;
  std::vector<ClientMsg> bigger(std::min(capacity_, slots_.size() * 2));
  for (std::size_t i = 0; i < len_; ++i) {
    // Unrolls the ring so the oldest message lands at index 0; the modulo uses the old size, so it
    // must run before slots_ is replaced.
    bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
  }
  slots_ = std::move(bigger);
  head_ = 0;
}

bool OfflineBuffer::push(ClientMsg msg) {
  bool evicted = false;
  if (len_ == capacity_) {
    slots_[head_] = ClientMsg{};
    head_ = (head_ + 1) % slots_.size();
    --len_;
    ++evicted_;
    evicted = true;
  }
  // Must come before the index below, because growing resets head_ and the size; after an eviction
  // len_ is below the size, so nothing grows.
  grow_if_full();
  slots_[(head_ + len_) % slots_.size()] = std::move(msg);
  ++len_;
  return evicted;
}

bool OfflineBuffer::replay_into(const ingest::Sender<ClientMsg>& tx) {
  while (len_ > 0) {
    // A copy, because a failed send drops what it was given.
    if (!tx.send(ClientMsg(slots_[head_]))) return false;
    pop_front();
  }
  return true;
}

std::optional<ClientMsg> OfflineBuffer::pop_front() {
  if (len_ == 0) return std::nullopt;
  std::optional<ClientMsg> out(std::move(slots_[head_]));
  slots_[head_] = ClientMsg{};  // release the moved-from message's storage
  head_ = (head_ + 1) % slots_.size();
  --len_;
  return out;
}

}  // namespace ostrel::controlplane
