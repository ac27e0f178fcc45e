// SharedBytes: an immutable byte buffer shared by reference count.
//
// An encoded frame is pushed to the media plane, kept by the loopback for the
// test hooks and read back from Python; each holder takes a reference rather
// than a copy. The buffer is freed by its last holder.
//
// Equality is by bytes. The empty buffer is represented without an
// allocation.
//
// Thread safety: immutable; distinct SharedBytes objects sharing one buffer
// may be copied and destroyed concurrently from any thread. One object must
// not be assigned while another thread reads it.
#ifndef OSTREL_MEDIA_BYTES_H_
#define OSTREL_MEDIA_BYTES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace ostrel::media {

class SharedBytes {
 public:
  SharedBytes() = default;

  // One allocation of exactly bytes.size(), holding a copy of bytes.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // True when both handles refer to one buffer (a clone, not an equal copy).
  bool shares_buffer_with(const SharedBytes& other) const { return data_ == other.data_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::ranges::equal(a.span(), b.span());
  }

 private:
  SharedBytes(std::shared_ptr<const std::uint8_t[]> data, std::size_t size)
      : data_(std::move(data)), size_(size) {}

  std::shared_ptr<const std::uint8_t[]> data_;  // null when empty
  std::size_t size_ = 0;
};

}  // namespace ostrel::media

#endif  // OSTREL_MEDIA_BYTES_H_
