// OfflineBuffer: the messages the client keeps while it has no connection.
//
// A bounded first-in first-out queue of ClientMsg. When full, a push first
// evicts the oldest message and counts it; the count only grows, so the
// client can report evictions per backoff wait by comparing two readings.
// Storage starts with room for min(capacity, 1024) messages and grows by
// doubling up to the capacity.
//
// Owned by the client thread; not thread-safe.
#ifndef OSTREL_CONTROLPLANE_SRC_BUFFER_H_
#define OSTREL_CONTROLPLANE_SRC_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/controlplane/transport.h"
#include "ostrel/ingest/channel.h"

namespace ostrel::controlplane {

// Message kinds that are never kept while offline because they are only
// worth anything live: heartbeat pings, directive acknowledgements, still
// frames and proprioception of a named part.
bool is_offline_droppable(const ClientMsg& msg);

class OfflineBuffer {
 public:
  // A capacity of 0 counts as 1.
  explicit OfflineBuffer(std::size_t capacity);

  OfflineBuffer(const OfflineBuffer&) = delete;
  OfflineBuffer& operator=(const OfflineBuffer&) = delete;

  // Appends at the back, evicting the front first when full. True when it
  // evicted.
  bool push(ClientMsg msg);
  // Sends every message on `tx`, oldest first, removing each once sent.
  // Stops at the first failed send and keeps that message and every later
  // one, in order, for the next connection. False when a send failed.
  bool replay_into(const ingest::Sender<ClientMsg>& tx);
  // Removes and returns the oldest message.
  std::optional<ClientMsg> pop_front();

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::size_t capacity() const { return capacity_; }
  // Messages evicted since construction.
  std::uint64_t evicted() const { return evicted_; }

 private:
  void grow_if_full();

  std::size_t capacity_;
  std::vector<ClientMsg> slots_;  // a ring; slots outside [head_, head_+len_) are empty messages
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  std::uint64_t evicted_ = 0;
};

}  // namespace ostrel::controlplane

#endif  // OSTREL_CONTROLPLANE_SRC_BUFFER_H_
