#include "ostrel/media/bytes.h"

#include <array>
#include <cstring>
#include <vector>

#include "ostrel/types/mutex.h"

namespace ostrel::media {

namespace {

// Frame-sized buffers are recycled. A camera publishes buffers of one size
// over and over, and a fresh allocation that large comes straight from the
// kernel and faults in each of its pages on the first write: that costs the
// publishing thread more than the copy itself. A recycled buffer is warm.
// Smaller buffers go through the ordinary allocator.
constexpr std::size_t kRecycleFrom = 128 * 1024;
constexpr std::size_t kKeepBuffers = 8;
constexpr std::size_t kKeepBytes = std::size_t{64} << 20;

// Thread safety: take() and give() may be called from any thread; the
// mutex is held only to move a pointer in or out of the list.
class Recycler {
  struct Kept {
    std::uint8_t* p = nullptr;
    std::size_t size = 0;
  };

 public:
  Recycler() { kept_.reserve(kKeepBuffers); }

  // A buffer of `size` bytes, recycled (the most recently kept one of that
  // size) or new. Throws std::bad_alloc as operator new does.
  std::uint8_t* take(std::size_t size) {
    {
      types::MutexLock lock(mu_);
      for (std::size_t i = kept_.size(); i-- > 0;) {
        if (kept_[i].size != size) continue;
        std::uint8_t* p = kept_[i].p;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        kept_bytes_ -= size;
        return p;
      }
    }
    return new std::uint8_t[size];
  }

  // Keeps a buffer that `take` returned, evicting the oldest kept ones to
  // stay within the bounds; a buffer larger than the byte bound is freed.
  void give(std::uint8_t* p, std::size_t size) {
    // Runs in a deleter, so nothing here may throw: no allocation (kept_
    // has its capacity from the start).
    std::array<Kept, kKeepBuffers> evicted;
    std::size_t n_evicted = 0;
    if (size <= kKeepBytes) {
      types::MutexLock lock(mu_);
      while (!kept_.empty() && (kept_.size() >= kKeepBuffers || kept_bytes_ + size > kKeepBytes)) {
        evicted[n_evicted++] = kept_.front();
        kept_bytes_ -= kept_.front().size;
        kept_.erase(kept_.begin());
      }
      kept_.push_back(Kept{p, size});
      kept_bytes_ += size;
      p = nullptr;
    }
    delete[] p;
    for (std::size_t i = 0; i < n_evicted; ++i) delete[] evicted[i].p;
  }

 private:
  types::Mutex mu_;
  std::vector<Kept> kept_ GUARDED_BY(mu_);  // oldest first
  std::size_t kept_bytes_ GUARDED_BY(mu_) = 0;
};

// Never destroyed: the last frames may be released during static
// destruction, after a static recycler would be gone.
Recycler& recycler() {
  static Recycler* const r = new Recycler;
  return *r;
}

struct GiveBack {
  std::size_t size;
  void operator()(const std::uint8_t* p) const { recycler().give(const_cast<std::uint8_t*>(p), size); }
};

}  // namespace

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::shared_ptr<std::uint8_t[]> buffer;
  if (bytes.size() >= kRecycleFrom) {
    // The deleter runs if the control block cannot be allocated.
    buffer = std::shared_ptr<std::uint8_t[]>(recycler().take(bytes.size()), GiveBack{bytes.size()});
  } else {
    // Left uninitialised: every byte is overwritten at once.
    buffer = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  }
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return SharedBytes(std::move(buffer), bytes.size());
}

}  // namespace ostrel::media
