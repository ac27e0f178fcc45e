#include "ostrel/tripwire/snapshot.h"

#include <algorithm>

namespace ostrel::tripwire {

void JointPositions::assign(std::span<const double> values) {
  if (values.size() <= kInline) {
    heap_.reset();
    std::ranges::copy(values, inline_.begin());
  } else {
    // A fresh block even when the old one is large enough: spilled snapshots
    // are rare (robots with more than kInline joints) and this keeps the
    // buffer's size implied by size_.
    auto block = std::make_unique_for_overwrite<double[]>(values.size());
    std::ranges::copy(values, block.get());
    heap_ = std::move(block);
  }
  size_ = values.size();
}

void JointPositions::steal(JointPositions& other) noexcept {
  heap_ = std::move(other.heap_);
  if (!heap_) std::copy_n(other.inline_.begin(), other.size_, inline_.begin());
  size_ = other.size_;
  other.size_ = 0;
}

bool operator==(const JointPositions& a, const JointPositions& b) {
  return std::ranges::equal(a.span(), b.span());
}

}  // namespace ostrel::tripwire
