// Clock: the interface of a session timeline.
//
// stamp_now() returns (t_ns, t_unix_ns): session-monotonic nanoseconds and
// the wall-clock twin of the same instant, both signed 64-bit. Components
// that stamp time (the gate, the verb dispatcher, the tripwire evaluator) are
// written against this interface; the session supplies its SessionClock, and
// tests supply ManualClock.
//
// Thread safety: implementations must allow stamp_now() from any thread.
#ifndef OSTREL_TYPES_TIME_H_
#define OSTREL_TYPES_TIME_H_

#include <atomic>
#include <cstdint>
#include <utility>

namespace ostrel::types {

// (t_ns, t_unix_ns). Structured bindings read it: auto [t, unix_t] = ...
using Stamp = std::pair<std::int64_t, std::int64_t>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Never fails.
  virtual Stamp stamp_now() const = 0;
};

// A clock that moves only when told to, for tests. t_unix_ns is t_ns plus a
// fixed offset.
//
// Thread safety: all members may be called from any thread. The time is
// stored with release and read with acquire, so whatever a test thread wrote
// before set()/advance() is visible to a thread that stamps the new time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t t_ns = 0, std::int64_t unix_offset_ns = 0)
      : t_ns_(t_ns), unix_offset_ns_(unix_offset_ns) {}

  Stamp stamp_now() const override {
    // Acquire pairs with the release in set() and advance().
    const std::int64_t t = t_ns_.load(std::memory_order_acquire);
    return {t, t + unix_offset_ns_};
  }
  void set(std::int64_t t_ns) { t_ns_.store(t_ns, std::memory_order_release); }
  void advance(std::int64_t delta_ns) { t_ns_.fetch_add(delta_ns, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> t_ns_;
  const std::int64_t unix_offset_ns_;
};

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_TIME_H_
