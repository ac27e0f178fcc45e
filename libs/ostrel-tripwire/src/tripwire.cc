#include "ostrel/tripwire/tripwire.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace ostrel::tripwire {

Fires::Fires(const Fires& other) {
  for (const TripwireFire& fire : other) push_back(fire);
}

Fires& Fires::operator=(const Fires& other) {
  if (this != &other) {
    clear();
    for (const TripwireFire& fire : other) push_back(fire);
  }
  return *this;
}

Fires::Fires(Fires&& other) noexcept { take(other); }

Fires& Fires::operator=(Fires&& other) noexcept {
  if (this != &other) {
    clear();
    take(other);
  }
  return *this;
}

void Fires::push_back(TripwireFire fire) {
  if (spilled_) {
    heap_.push_back(std::move(fire));
    return;
  }
  if (inline_size_ < kInline) {
    std::construct_at(inline_slots() + inline_size_, std::move(fire));
    ++inline_size_;
    return;
  }
  // Reserve first: once it succeeds nothing below can throw, so a failed
  // spill leaves the inline fires as they were.
  heap_.reserve(2 * kInline);
  for (TripwireFire& kept : std::span(inline_slots(), inline_size_)) heap_.push_back(std::move(kept));
  heap_.push_back(std::move(fire));
  std::destroy_n(inline_slots(), inline_size_);
  inline_size_ = 0;
  spilled_ = true;
}

void Fires::clear() noexcept {
  std::destroy_n(inline_slots(), inline_size_);
  inline_size_ = 0;
  heap_.clear();
  spilled_ = false;
}

void Fires::take(Fires& other) noexcept {
  if (other.spilled_) {
    heap_ = std::move(other.heap_);
    spilled_ = true;
  } else {
    for (std::size_t i = 0; i < other.inline_size_; ++i) {
      std::construct_at(inline_slots() + i, std::move(other.inline_slots()[i]));
    }
    inline_size_ = other.inline_size_;
  }
  other.clear();
}

bool operator==(const Fires& a, const Fires& b) { return std::ranges::equal(a.span(), b.span()); }

}  // namespace ostrel::tripwire
