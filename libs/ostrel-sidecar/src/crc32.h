// CRC-32 as MCAP checks it: the reflected 0x04C11DB7 polynomial with all-ones
// initial value and final inversion (the zlib/PNG/ISO-HDLC variant).
//
// Internal to the recording library. Thread safety: a Crc32 value belongs to
// one writer; the lookup tables are immutable after static initialisation.
#ifndef OSTREL_SIDECAR_SRC_CRC32_H_
#define OSTREL_SIDECAR_SRC_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace ostrel::sidecar::internal {

// Advances a raw (not yet inverted) CRC state over n bytes. Uses carry-less
// multiplication when the CPU has it, else the table loop.
std::uint32_t crc32_raw(std::uint32_t state, const void* data, std::size_t n);

// The table loop alone, for checking the fast path against.
std::uint32_t crc32_raw_portable(std::uint32_t state, const void* data, std::size_t n);

class Crc32 {
 public:
  void update(const void* data, std::size_t n) { state_ = crc32_raw(state_, data, n); }
  std::uint32_t value() const { return ~state_; }
  void reset() { state_ = 0xffffffffu; }

 private:
  std::uint32_t state_ = 0xffffffffu;
};

inline std::uint32_t crc32(const void* data, std::size_t n) {
  Crc32 c;
  c.update(data, n);
  return c.value();
}

}  // namespace ostrel::sidecar::internal

#endif  // OSTREL_SIDECAR_SRC_CRC32_H_
