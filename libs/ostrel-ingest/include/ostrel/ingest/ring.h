// SpscRing: a bounded, lock-free, single-producer single-consumer ring.
//
// The session moves two hot streams through fixed-size rings: intervention
// steps into the gate's intake (1024 slots) and gate records out to the
// reducer (8192 slots per episode). Neither side ever waits: a push that finds
// the ring full fails and the producer counts the drop; a pop that finds it
// empty fails.
//
// Ownership: make_spsc_ring() returns the two ends. Each end is move-only, so
// there is exactly one producer and one consumer; the ring is freed by the
// last end to go (the two ends usually live on different threads and either
// may outlive the other, hence the shared ownership).
//
// Thread safety: SpscProducer may be used by one thread at a time, SpscConsumer
// by one thread at a time (possibly another thread). Handing an end from one
// thread to another needs the usual happens-before (a mutex, a thread start).
// Several threads that share an end must serialise their calls themselves,
// e.g. under a mutex, which is how the session's intake producers share one.
//
// Layout: the producer's index and its cached copy of the consumer's index
// share one cache line; the consumer's index and its cached copy of the
// producer's index share another; the slots follow. Each side therefore reads
// the other side's line only when its cached copy says the ring looks full
// (producer) or empty (consumer). Indices run freely (64-bit, never wrap in
// practice) and are masked into the slot array, so all N slots are usable.
#ifndef OSTREL_INGEST_RING_H_
#define OSTREL_INGEST_RING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace ostrel::ingest {

// Distance that keeps two independently written atomics from sharing a cache
// line, including the adjacent-line prefetch of common x86 cores (which pulls
// lines in pairs). A fixed value rather than
// std::hardware_destructive_interference_size so the layout does not change
// with -mtune.
inline constexpr std::size_t kRingLineBytes = 128;

template <class T, std::size_t N>
class SpscRing {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "ring capacity must be a power of two");
  static_assert(std::is_nothrow_move_constructible_v<T>, "slots are moved in and out without failure paths");

 public:
  static constexpr std::size_t kCapacity = N;

  SpscRing() = default;
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  // Destroys the values still queued. Both ends are gone by then.
  ~SpscRing() {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    for (std::uint64_t i = head_.load(std::memory_order_relaxed); i != tail; ++i) slot(i)->~T();
  }

  // Producer only. Constructs a value in the next free slot; false (and no
  // construction) when the ring is full.
  template <class... Args>
  [[nodiscard]] bool try_emplace(Args&&... args) noexcept(std::is_nothrow_constructible_v<T, Args...>) {
    return produce([&](void* place) { ::new (place) T(std::forward<Args>(args)...); });
  }

  // Producer only. Default-initialises a value in the next free slot (T's
  // default constructor and member initialisers run; nothing is zero-filled)
  // and lets fill(T&) complete it in place before publishing it, saving a move
  // of large values; false (and fill not called) when the ring is full. If fill
  // throws, the value is destroyed, nothing is published and the exception
  // propagates.
  template <class Fill>
  [[nodiscard]] bool try_fill(Fill&& fill) {
    return produce([&](void* place) {
      T* value = ::new (place) T;
      try {
        fill(*value);
      } catch (...) {
        value->~T();
        throw;
      }
    });
  }

  [[nodiscard]] bool try_push(T&& value) noexcept { return try_emplace(std::move(value)); }
  [[nodiscard]] bool try_push(const T& value) noexcept(std::is_nothrow_copy_constructible_v<T>) {
    return try_emplace(value);
  }

  // Producer only. Starts fetching the next slot's cache lines for writing,
  // so that a push a little later does not wait for them. A hint: touches no
  // state.
  void prefetch_next() const noexcept {
    // Relaxed: tail_ is written only by this (producer) side.
    const std::byte* p = slots_[tail_.load(std::memory_order_relaxed) & (N - 1)].bytes;
    for (std::size_t off = 0; off < sizeof(T); off += 64) __builtin_prefetch(p + off, 1, 3);
  }

  // Consumer only. Moves the oldest value into *out; false when empty.
  [[nodiscard]] bool try_pop(T& out) noexcept(std::is_nothrow_move_assignable_v<T>) {
    return pop_into([&out](T&& v) { out = std::move(v); });
  }

  // Consumer only. The oldest value, or nothing when empty.
  std::optional<T> try_pop() noexcept {
    std::optional<T> out;
    pop_into([&out](T&& v) { out.emplace(std::move(v)); });
    return out;
  }

  // Consumer only. Hands the oldest value (as an rvalue, still in its slot) to
  // fn and then frees the slot; false when empty. Avoids one move of large
  // values.
  template <class Fn>
  bool pop_into(Fn&& fn) {
    // Relaxed: head_ is written only by this (consumer) side.
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_cache_) {
      // Acquire pairs with the producer's release store of tail_ in
      // try_emplace: the value in the slot is fully constructed.
      tail_cache_ = tail_.load(std::memory_order_acquire);
      if (head == tail_cache_) return false;
    }
    T* v = slot(head);
    fn(std::move(*v));
    v->~T();
    // Release pairs with the producer's acquire load of head_: our use and
    // destruction of the slot happen-before the producer reuses it.
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Consumer only. Discards everything queued now; returns how many.
  std::size_t clear() noexcept {
    std::size_t n = 0;
    while (pop_into([](T&&) {})) ++n;
    return n;
  }

  // Either side. A snapshot that may be stale by the time it is read.
  std::size_t size_approx() const noexcept {
    // Relaxed on both: the result is advisory and never used to touch a slot.
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    return tail >= head ? static_cast<std::size_t>(tail - head) : 0;
  }

 private:
  // Builds a value in the next free slot with construct(void*) and publishes
  // it; false when the ring is full.
  template <class Construct>
  bool produce(Construct&& construct) {
    // Relaxed: tail_ is written only by this (producer) side.
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_cache_ == N) {
      // Acquire pairs with the consumer's release store of head_ in pop_into:
      // the consumer is done with every slot below the new head (its move out
      // and destruction happen-before our construction in the same slot).
      head_cache_ = head_.load(std::memory_order_acquire);
      if (tail - head_cache_ == N) return false;
    }
    construct(static_cast<void*>(slots_[tail & (N - 1)].bytes));
    // Release pairs with the consumer's acquire load of tail_: the constructed
    // value is visible before the consumer sees the slot as filled.
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  struct alignas(T) Slot {
    std::byte bytes[sizeof(T)];
  };

  T* slot(std::uint64_t index) noexcept {
    return std::launder(reinterpret_cast<T*>(slots_[index & (N - 1)].bytes));
  }

  // Consumer line: the next index to pop, and the consumer's last view of
  // tail_.
  alignas(kRingLineBytes) std::atomic<std::uint64_t> head_{0};
  std::uint64_t tail_cache_ = 0;
  // Producer line: the next index to fill, and the producer's last view of
  // head_.
  alignas(kRingLineBytes) std::atomic<std::uint64_t> tail_{0};
  std::uint64_t head_cache_ = 0;
  // Slots start on their own line so neither index shares it with slot 0.
  alignas(kRingLineBytes) Slot slots_[N];
};

// The producer end. Move-only; empty after being moved from.
template <class T, std::size_t N>
class SpscProducer {
 public:
  using Ring = SpscRing<T, N>;

  SpscProducer() = default;
  explicit SpscProducer(std::shared_ptr<Ring> ring) : ring_(std::move(ring)) {}
  SpscProducer(SpscProducer&&) noexcept = default;
  SpscProducer& operator=(SpscProducer&&) noexcept = default;
  SpscProducer(const SpscProducer&) = delete;
  SpscProducer& operator=(const SpscProducer&) = delete;

  // False when the ring is full (the value is dropped; the caller counts).
  template <class... Args>
  [[nodiscard]] bool try_emplace(Args&&... args) {
    return ring_->try_emplace(std::forward<Args>(args)...);
  }
  template <class Fill>
  [[nodiscard]] bool try_fill(Fill&& fill) {
    return ring_->try_fill(std::forward<Fill>(fill));
  }
  [[nodiscard]] bool try_push(T&& value) noexcept { return ring_->try_push(std::move(value)); }
  [[nodiscard]] bool try_push(const T& value) { return ring_->try_push(value); }
  void prefetch_next() const noexcept { ring_->prefetch_next(); }

  std::size_t size_approx() const noexcept { return ring_->size_approx(); }
  explicit operator bool() const noexcept { return ring_ != nullptr; }

 private:
  std::shared_ptr<Ring> ring_;
};

// The consumer end. Move-only; empty after being moved from.
template <class T, std::size_t N>
class SpscConsumer {
 public:
  using Ring = SpscRing<T, N>;

  SpscConsumer() = default;
  explicit SpscConsumer(std::shared_ptr<Ring> ring) : ring_(std::move(ring)) {}
  SpscConsumer(SpscConsumer&&) noexcept = default;
  SpscConsumer& operator=(SpscConsumer&&) noexcept = default;
  SpscConsumer(const SpscConsumer&) = delete;
  SpscConsumer& operator=(const SpscConsumer&) = delete;

  [[nodiscard]] bool try_pop(T& out) { return ring_->try_pop(out); }
  std::optional<T> try_pop() { return ring_->try_pop(); }
  template <class Fn>
  bool pop_into(Fn&& fn) {
    return ring_->pop_into(std::forward<Fn>(fn));
  }
  std::size_t clear() noexcept { return ring_->clear(); }

  std::size_t size_approx() const noexcept { return ring_->size_approx(); }
  explicit operator bool() const noexcept { return ring_ != nullptr; }

 private:
  std::shared_ptr<Ring> ring_;
};

// A new empty ring and its two ends. Allocates the ring once (N slots).
template <class T, std::size_t N>
std::pair<SpscProducer<T, N>, SpscConsumer<T, N>> make_spsc_ring() {
  auto ring = std::make_shared<SpscRing<T, N>>();
  return {SpscProducer<T, N>(ring), SpscConsumer<T, N>(std::move(ring))};
}

}  // namespace ostrel::ingest

#endif  // OSTREL_INGEST_RING_H_
