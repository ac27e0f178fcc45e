// Input sequences for the session state machine, chosen by the fuzzer's
// bytes: each byte steers one choice of the same generator the seeded random
// suite uses (fsm_world.h), which also simulates the runtime's feedback
// (minted tokens, successors, timers, hold outcomes). After every accepted
// step the machine's invariants are checked; a broken one aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fsm_world.h"

namespace {

// A uniform random bit generator over the fuzzer's bytes, one byte per call;
// zeros once they run out.
class ByteSource {
 public:
  using result_type = unsigned;
  ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 255; }
  result_type operator()() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool exhausted() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::fsm::testing;
  if (size < 1) return 0;
  World<ByteSource> world(ByteSource(data + 1, size - 1), config_for(data[0]), [](const std::string& what) {
    std::fprintf(stderr, "fsm_step_fuzz: %s\n", what.c_str());
    std::abort();
  });
  Coverage coverage;
  for (int i = 0; i < 20'000 && !world.rng().exhausted(); ++i) world.advance(coverage);
  return 0;
}
