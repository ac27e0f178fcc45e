// What the fuzz targets share: the record framing of the inputs that carry
// several messages, and quiet protobuf parsing.
#ifndef OSTREL_FUZZ_FUZZ_SUPPORT_H_
#define OSTREL_FUZZ_FUZZ_SUPPORT_H_

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel::fuzz {

// Reads an input as records of [tag][length lo][length hi][payload]; a
// length past the end is cut to what remains, and a last record shorter than
// its three-byte head is ignored.
class Records {
 public:
  Records(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool next(std::uint8_t& tag, std::string& payload) {
    if (pos_ + 3 > size_) return false;
    tag = data_[pos_];
    const std::size_t len = std::min<std::size_t>(data_[pos_ + 1] | (data_[pos_ + 2] << 8), size_ - pos_ - 3);
    payload.assign(reinterpret_cast<const char*>(data_ + pos_ + 3), len);
    pos_ += 3 + len;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace ostrel::fuzz

// Mutated bytes are full of malformed strings, and protobuf logs each parse
// that meets one; a target that includes this header runs with that log off.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

#endif  // OSTREL_FUZZ_FUZZ_SUPPORT_H_
