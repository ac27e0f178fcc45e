// InlineValues<N>: a vector of doubles whose first N values live inside the
// object, so vectors of up to N values are built, copied and moved without
// touching the heap. Longer vectors spill to one heap block, owned by the
// object. Once taken, the block is kept and reused, also when the values
// shrink back under N, until the object is moved from or destroyed: an
// object refilled every tick allocates at most once.
//
// Actions (types::StepValues), the gate's proprio records and the
// tripwires' joint positions are all InlineValues; the gate copies them on
// every tick, hence header-only, and small copies are plain element loops
// rather than calls to memmove.
//
// append and assign accept a span into the object itself. Pointers and spans
// into the values stay valid until the next call that changes the values or
// their count, or until the object is moved from or destroyed; a moved-from
// object is empty.
//
// Thread safety: a plain value; distinct objects may be used from distinct
// threads, and a const object may be read from any number of threads.
#ifndef OSTREL_TYPES_INLINE_VALUES_H_
#define OSTREL_TYPES_INLINE_VALUES_H_

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>

namespace ostrel::types {

template <std::size_t N>
class InlineValues {
 public:
  static_assert(N > 0, "an InlineValues keeps at least one value inline");
  static constexpr std::size_t kInline = N;

  InlineValues() noexcept {}
  InlineValues(std::initializer_list<double> values) { assign(values); }
  explicit InlineValues(std::span<const double> values) { assign(values); }
  // Copies only the values in use; a copy of up to N values is inline.
  InlineValues(const InlineValues& other) { assign(other.span()); }
  InlineValues(InlineValues&& other) noexcept { take(other); }
  InlineValues& operator=(const InlineValues& other) {
    if (this != &other) assign(other.span());
    return *this;
  }
  InlineValues& operator=(InlineValues&& other) noexcept {
    if (this != &other) {
      delete[] heap_;
      heap_ = nullptr;
      capacity_ = N;
      take(other);
    }
    return *this;
  }
  ~InlineValues() { delete[] heap_; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True once the values outgrew the inline storage, and for as long as the
  // block is kept (also after the values shrink).
  bool on_heap() const { return heap_ != nullptr; }
  const double* data() const { return heap_ ? heap_ : inline_; }
  double* data() { return heap_ ? heap_ : inline_; }
  const double* begin() const { return data(); }
  const double* end() const { return data() + size_; }
  double* begin() { return data(); }
  double* end() { return data() + size_; }
  double operator[](std::size_t i) const { return data()[i]; }
  double& operator[](std::size_t i) { return data()[i]; }
  std::span<const double> span() const { return {data(), size_}; }
  operator std::span<const double>() const { return span(); }  // NOLINT(google-explicit-constructor)

  // Replaces the values. `values` may point into this object.
  void assign(std::span<const double> values) {
    if (values.size() <= capacity_) {
      copy_forward(values.data(), values.size(), data());
      size_ = values.size();
    } else {
      reallocate(0, values);
    }
  }
  void assign(std::initializer_list<double> values) { assign(as_span(values)); }

  // `values` may point into this object.
  void append(std::span<const double> values) {
    if (values.size() <= capacity_ - size_) {
      copy_forward(values.data(), values.size(), data() + size_);
      size_ += values.size();
    } else {
      reallocate(size_, values);
    }
  }
  void append(std::initializer_list<double> values) { append(as_span(values)); }

  void push_back(double v) {
    if (size_ < capacity_) {
      data()[size_++] = v;
    } else {
      reallocate(size_, std::span<const double>(&v, 1));
    }
  }

  // Keeps the storage, inline or heap.
  void clear() { size_ = 0; }

  // Element-wise ==, so NaN values never compare equal.
  friend bool operator==(const InlineValues& a, const InlineValues& b) {
    return std::ranges::equal(a.span(), b.span());
  }

 private:
  static std::span<const double> as_span(std::initializer_list<double> values) {
    return {values.begin(), values.size()};
  }

  // Forward, one value at a time. This is right for every overlap append and
  // assign can meet (the destination never starts after the source), and
  // for a handful of values it beats a call to memmove: GCC makes it a short
  // vectorised loop (or a memcpy where it can prove the ranges apart).
  static void copy_forward(const double* from, std::size_t n, double* to) noexcept {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }

  // Moves the first `keep` values and then `values` into a new block big
  // enough for both (at least twice the old capacity, so that repeated
  // appends stay amortised).
  void reallocate(std::size_t keep, std::span<const double> values) {
    const std::size_t capacity = std::max(keep + values.size(), 2 * capacity_);
    double* block = new double[capacity];
    std::copy_n(data(), keep, block);
    std::copy_n(values.data(), values.size(), block + keep);
    // Freed only now: `values` may point into the old block.
    delete[] heap_;
    heap_ = block;
    capacity_ = capacity;
    size_ = keep + values.size();
  }

  // Takes other's values, leaving it empty and inline. Requires this object
  // to hold no block.
  void take(InlineValues& other) noexcept {
    if (other.heap_) {
      heap_ = std::exchange(other.heap_, nullptr);
      capacity_ = std::exchange(other.capacity_, N);
    } else {
      copy_forward(other.inline_, other.size_, inline_);
    }
    size_ = std::exchange(other.size_, 0);
  }

  std::size_t size_ = 0;
  std::size_t capacity_ = N;  // of the block in use, inline or heap
  double* heap_ = nullptr;    // owned; null until the values first outgrow N
  double inline_[N];          // only the first size_ are meaningful while inline
};

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_INLINE_VALUES_H_
