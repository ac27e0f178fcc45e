// OwnedAction: one action as the gate takes it in and hands it out; and
// ProprioValues, the caller's observation as a gate record keeps it.
//
// An action is a flat vector of f64 in the declared layout (types::StepValues:
// inline up to 16 values), an optional gripper command beside it, and
// optionally the declared part it addresses (then the values are that part's
// rows only). The tick path therefore copies actions of up to 16 dimensions
// without touching the heap, and observations of up to 32 values.
//
// Thread safety: plain values; distinct objects may be used from distinct
// threads (a part name's shared buffer is safe to share).
#ifndef OSTREL_GATE_ACTION_H_
#define OSTREL_GATE_ACTION_H_

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ostrel/types/action.h"
#include "ostrel/types/shared_str.h"

namespace ostrel::gate {

struct OwnedAction {
  std::optional<double> gripper;
  types::StepValues values;
  // The declared part this action addresses; nothing for a whole-robot action.
  std::optional<types::SharedStr> part;

  static OwnedAction from_step(const types::Step& step) { return {step.gripper, step.values, step.part}; }
  static OwnedAction from_step(types::Step&& step) {
    return {step.gripper, std::move(step.values), std::move(step.part)};
  }

  // The gripper-only shape: no values, a gripper command ("hold the arm, move
  // the gripper").
  bool gripper_only() const { return values.empty() && gripper.has_value(); }

  bool operator==(const OwnedAction&) const = default;
};

// Observation values, inline up to kInline and on the heap above that.
class ProprioValues {
 public:
  static constexpr std::size_t kInline = 32;

  ProprioValues() = default;
  explicit ProprioValues(std::span<const double> v) { assign(v); }
  // Copies only the values in use.
  ProprioValues(const ProprioValues& o) { assign(o.span()); }
  ProprioValues& operator=(const ProprioValues& o) {
    if (this != &o) assign(o.span());
    return *this;
  }
  ProprioValues(ProprioValues&& o) noexcept { take(std::move(o)); }
  ProprioValues& operator=(ProprioValues&& o) noexcept {
    if (this != &o) take(std::move(o));
    return *this;
  }

  void assign(std::span<const double> v) {
    if (v.size() <= kInline) {
      std::copy(v.begin(), v.end(), inline_);
    } else {
      spill_.assign(v.begin(), v.end());
    }
    size_ = v.size();
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const double> span() const { return {size_ <= kInline ? inline_ : spill_.data(), size_}; }
  double operator[](std::size_t i) const { return span()[i]; }

  friend bool operator==(const ProprioValues& a, const ProprioValues& b) {
    return std::ranges::equal(a.span(), b.span());
  }

 private:
  void take(ProprioValues&& o) noexcept {
    if (o.size_ <= kInline) std::copy(o.inline_, o.inline_ + o.size_, inline_);
    spill_ = std::move(o.spill_);
    size_ = std::exchange(o.size_, 0);
  }

  double inline_[kInline];
  std::size_t size_ = 0;
  std::vector<double> spill_;  // used only above kInline values
};

}  // namespace ostrel::gate

#endif  // OSTREL_GATE_ACTION_H_
