// MappedPages: an allocator of whole pages straight from the system,
// populated up front, for the megabyte rings that come and go with episodes.
//
// From the heap (glibc raises its mmap threshold after the first such ring
// is freed) each freed ring left a hole that small blocks split before the
// next ring came, and resident memory grew by about a ring per episode.
// Mapped, a ring returns its pages when it is freed; populated, its first
// writer takes no first-touch faults.
//
// Thread safety: stateless; allocate and deallocate from any thread.
#ifndef OSTREL_INGEST_MAPPED_PAGES_H_
#define OSTREL_INGEST_MAPPED_PAGES_H_

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

namespace ostrel::ingest {

template <class T>
struct MappedPages {
  using value_type = T;
  MappedPages() = default;
  template <class U>
  MappedPages(const MappedPages<U>&) noexcept {}
  T* allocate(std::size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { ::munmap(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const MappedPages<U>&) const noexcept {
    return true;
  }
};

// One T in mapped pages, owned alone.
template <class T>
struct MappedDelete {
  void operator()(T* p) const noexcept {
    p->~T();
    MappedPages<T>{}.deallocate(p, 1);
  }
};
template <class T>
using MappedPtr = std::unique_ptr<T, MappedDelete<T>>;

template <class T>
MappedPtr<T> make_mapped() {
  T* p = MappedPages<T>{}.allocate(1);
  return MappedPtr<T>(::new (static_cast<void*>(p)) T);
}

}  // namespace ostrel::ingest

#endif  // OSTREL_INGEST_MAPPED_PAGES_H_
