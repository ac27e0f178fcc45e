// ObsSnapshot: the observation the tripwires are evaluated against.
//
// The reducer publishes one snapshot per drained gate record that carries
// the caller's observation, and the evaluator's source copies the latest one
// every period. Joint positions of up to JointPositions::kInline values
// therefore live inside the snapshot: building, copying and moving such a
// snapshot never touches the heap. Longer vectors are kept whole in one heap
// block; no joint is ever dropped.
//
// Thread safety: plain values; distinct objects may be used from distinct
// threads, and a const snapshot may be read from any number of threads.
#ifndef OSTREL_TRIPWIRE_SNAPSHOT_H_
#define OSTREL_TRIPWIRE_SNAPSHOT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

namespace ostrel::tripwire {

// A joint position vector, inline up to kInline values.
class JointPositions {
 public:
  static constexpr std::size_t kInline = 32;

  JointPositions() noexcept {}
  explicit JointPositions(std::span<const double> values) { assign(values); }
  JointPositions(std::initializer_list<double> values)
      : JointPositions(std::span<const double>(values.begin(), values.size())) {}
  JointPositions(const JointPositions& other) { assign(other.span()); }
  JointPositions& operator=(const JointPositions& other) {
    if (this != &other) assign(other.span());
    return *this;
  }
  JointPositions(JointPositions&& other) noexcept { steal(other); }
  JointPositions& operator=(JointPositions&& other) noexcept {
    if (this != &other) steal(other);
    return *this;
  }
  ~JointPositions() = default;

  // Replaces the values. `values` must not point into this object.
  void assign(std::span<const double> values);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True when the values did not fit inline.
  bool on_heap() const { return heap_ != nullptr; }
  std::span<const double> span() const { return {data(), size_}; }
  double operator[](std::size_t i) const { return data()[i]; }

  // Element-wise, so a NaN position never compares equal.
  friend bool operator==(const JointPositions& a, const JointPositions& b);

 private:
  const double* data() const { return heap_ ? heap_.get() : inline_.data(); }
  void steal(JointPositions& other) noexcept;

  std::size_t size_ = 0;
  std::unique_ptr<double[]> heap_;  // null while the values fit inline
  std::array<double, kInline> inline_;  // only the first size_ are meaningful
};

struct ObsSnapshot {
  std::optional<std::array<double, 3>> ee_position;  // end-effector x, y, z in metres
  std::optional<double> force;                        // newtons
  std::int64_t t_ns = 0;  // session time of the observation
  JointPositions joint_positions;  // radians, in the declared joint order

  bool operator==(const ObsSnapshot&) const = default;
};

}  // namespace ostrel::tripwire

#endif  // OSTREL_TRIPWIRE_SNAPSHOT_H_
