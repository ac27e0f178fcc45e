// LatestCell<T>: the newest value, handed from writers to one reader by copy,
// without allocating, locking or waiting.
//
// The gate publishes each tick's observation here on the control-loop thread
// and the tripwire evaluator reads the newest one every period, so the
// tripwires never wait for the reducer or for room in the record ring.
//
// A triple buffer: three copies of T, built once. The writer fills the spare
// copy in place and swaps it into the middle with one atomic exchange; the
// reader swaps the middle with its own copy when the middle is newer. Each
// side owns one copy outright, so neither ever reads a copy being written.
// Filling the spare copy reuses whatever storage it holds: a T whose
// assignment keeps its capacity (InlineValues) does not allocate once warm.
//
// Ownership: the cell owns its three copies; share it by reference count.
// Thread safety: try_publish() from any thread; concurrent publishes do not
// wait for one another, the later one finds the cell busy and is dropped
// (the session has one ticking episode handle, so this needs two handles
// ticking at once). latest() from one thread at a time.
#ifndef OSTREL_INGEST_LATEST_CELL_H_
#define OSTREL_INGEST_LATEST_CELL_H_

#include <array>
#include <atomic>
#include <cstdint>

#include "ostrel/ingest/ring.h"

namespace ostrel::ingest {

template <class T>
class LatestCell {
 public:
  LatestCell() = default;
  LatestCell(const LatestCell&) = delete;
  LatestCell& operator=(const LatestCell&) = delete;

  // Any thread. fill(T&) overwrites the spare copy, which may hold any older
  // value, and that copy becomes the newest. False, without calling fill,
  // when another publish is in progress.
  template <class Fill>
  bool try_publish(Fill&& fill) {
    // acquire: pairs with the release below of the previous publish, whose
    // writes to spare_ and the slots we take over.
    if (writer_.busy.exchange(true, std::memory_order_acquire)) return false;
    fill(slots_[writer_.spare].value);
    // release: pairs with the reader's acquire exchange, which then sees the
    // filled copy. acquire: pairs with the reader's release exchange, so the
    // copy we get back is no longer being read.
    const std::uint8_t old = middle_.exchange(writer_.spare | kFresh, std::memory_order_acq_rel);
    writer_.spare = old & kIndex;
    writer_.busy.store(false, std::memory_order_release);
    return true;
  }

  // The reader. The newest value published, or null before the first. The
  // pointee stays unchanged until this reader's next call.
  const T* latest() {
    // relaxed: only a hint; the exchange below orders the data.
    if ((middle_.load(std::memory_order_relaxed) & kFresh) != 0) {
      // acq_rel: acquire pairs with the writer's exchange (the copy is
      // filled); release pairs with the writer's next exchange (we are done
      // reading the copy we hand back).
      reader_.current = middle_.exchange(reader_.current, std::memory_order_acq_rel) & kIndex;
      reader_.any = true;
    }
    return reader_.any ? &slots_[reader_.current].value : nullptr;
  }

 private:
  static constexpr std::uint8_t kIndex = 0x3;
  static constexpr std::uint8_t kFresh = 0x4;  // the middle copy is newer than the reader's

  struct alignas(kRingLineBytes) Slot {
    T value{};
  };
  // Written by writers only, one at a time.
  struct alignas(kRingLineBytes) Writer {
    std::atomic<bool> busy{false};
    std::uint8_t spare = 0;  // owned by whoever holds busy
  };
  // Written by the reader only.
  struct alignas(kRingLineBytes) Reader {
    std::uint8_t current = 2;
    bool any = false;
  };

  Writer writer_;
  // Index of the middle copy, and kFresh. Its own line: both sides swap it.
  alignas(kRingLineBytes) std::atomic<std::uint8_t> middle_{1};
  Reader reader_;
  std::array<Slot, 3> slots_;
};

}  // namespace ostrel::ingest

#endif  // OSTREL_INGEST_LATEST_CELL_H_
