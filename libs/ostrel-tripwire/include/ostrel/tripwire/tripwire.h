// Tripwire declarations and what one evaluation of them yields.
//
// A tripwire is a session-side monitor: when the latest observation crosses
// its bound it REQUESTS one of the integrator's declared verbs. It never acts
// on the robot itself and is never an envelope; whatever it requests is still
// subject to the hardware owner's own limits.
//
// Thread safety: plain values.
#ifndef OSTREL_TRIPWIRE_TRIPWIRE_H_
#define OSTREL_TRIPWIRE_TRIPWIRE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/types/grants.h"
#include "ostrel/types/shared_str.h"

namespace ostrel::tripwire {

// Fires when the snapshot carries an end-effector position and a coordinate
// lies outside [min, max] (metres).
struct WorkspaceBox {
  std::array<double, 3> min{};
  std::array<double, 3> max{};
  bool operator==(const WorkspaceBox&) const = default;
};

struct JointLimit {
  double lo = 0;  // radians
  double hi = 0;
  bool operator==(const JointLimit&) const = default;
};

// Fires when, for some joint i below both limits.size() and the number of
// reported positions, position < lo + margin or position > hi - margin.
struct JointLimitMargin {
  double margin = 0;  // radians
  std::vector<JointLimit> limits;
  bool operator==(const JointLimitMargin&) const = default;
};

// Fires when the snapshot carries a force and it exceeds the threshold.
struct ForceOver {
  double threshold = 0;  // newtons
  bool operator==(const ForceOver&) const = default;
};

// Fires when now - snapshot.t_ns > max_age_ns.
struct ObservationStale {
  std::int64_t max_age_ns = 0;
  bool operator==(const ObservationStale&) const = default;
};

using Condition = std::variant<WorkspaceBox, JointLimitMargin, ForceOver, ObservationStale>;

// One declaration.
struct Tripwire {
  types::SharedStr name;
  types::Verb verb = types::Verb::Hold;  // the verb it requests
  Condition condition;
  bool operator==(const Tripwire&) const = default;
};

// One tripwire that fired in one evaluation.
struct TripwireFire {
  types::SharedStr name;  // the tripwire's
  std::string detail;
  types::Verb verb = types::Verb::Hold;  // the tripwire's requested verb
  std::int64_t t_ns = 0;                 // the evaluation time
  // The tripwire's position in declaration order. The evaluator matches
  // fires to tripwires by it, so two declarations sharing a name keep
  // separate fire-once state.
  std::size_t tripwire = 0;
  bool operator==(const TripwireFire&) const = default;
};

// The fires of one evaluation, in declaration order. The first kInline live
// inside the object, so an evaluation that fires at most twice allocates
// only the fires' detail texts; more fires move to one heap vector.
class Fires {
 public:
  static constexpr std::size_t kInline = 2;

  Fires() noexcept {}
  Fires(const Fires& other);
  Fires& operator=(const Fires& other);
  Fires(Fires&& other) noexcept;
  Fires& operator=(Fires&& other) noexcept;
  ~Fires() { clear(); }

  void push_back(TripwireFire fire);
  void clear() noexcept;

  std::size_t size() const { return spilled_ ? heap_.size() : inline_size_; }
  bool empty() const { return size() == 0; }
  // True once more than kInline fires were pushed.
  bool on_heap() const { return spilled_; }
  const TripwireFire* begin() const { return data(); }
  const TripwireFire* end() const { return data() + size(); }
  TripwireFire* begin() { return data(); }
  TripwireFire* end() { return data() + size(); }
  const TripwireFire& operator[](std::size_t i) const { return data()[i]; }
  std::span<const TripwireFire> span() const { return {data(), size()}; }

  friend bool operator==(const Fires& a, const Fires& b);

 private:
  TripwireFire* inline_slots() { return std::launder(reinterpret_cast<TripwireFire*>(storage_)); }
  const TripwireFire* inline_slots() const {
    return std::launder(reinterpret_cast<const TripwireFire*>(storage_));
  }
  TripwireFire* data() { return spilled_ ? heap_.data() : inline_slots(); }
  const TripwireFire* data() const { return spilled_ ? heap_.data() : inline_slots(); }
  // Leaves `other` empty.
  void take(Fires& other) noexcept;

  std::size_t inline_size_ = 0;  // constructed inline slots; 0 once spilled
  bool spilled_ = false;
  std::vector<TripwireFire> heap_;  // used once spilled
  alignas(TripwireFire) unsigned char storage_[kInline * sizeof(TripwireFire)];
};

}  // namespace ostrel::tripwire

#endif  // OSTREL_TRIPWIRE_TRIPWIRE_H_
