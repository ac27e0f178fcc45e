#include "crc32.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ostrel::sidecar::internal {

namespace {

// Eight tables let the portable loop fold eight input bytes per step.
struct Tables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};

constexpr Tables kTables;

std::uint32_t crc32_tables(std::uint32_t state, const unsigned char* p, std::size_t n) {
  static_assert(std::endian::native == std::endian::little, "little-endian hosts only");
  const auto& t = kTables.t;
  while (n >= 8) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= state;
    state = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
            t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) state = (state >> 8) ^ t[0][(state ^ *p++) & 0xff];
  return state;
}

#if defined(__x86_64__)

// Carry-less multiplication folding (Gopal et al., "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ"): four 128-bit lanes are folded
// 64 bytes at a time, then into one lane, then reduced to 32 bits with a
// Barrett step. The constants are powers of x modulo the bit-reflected
// polynomial: x^(4*128+32) and x^(4*128-32) for the 64-byte fold,
// x^(128+32) and x^(128-32) for the 16-byte fold, x^64 for the last fold,
// then floor(x^64 / P) and P itself. Chunk CRCs cover every recorded byte,
// so this runs several times faster than the table loop where it matters.
#define OSTREL_CLMUL __attribute__((target("pclmul,sse4.1")))

OSTREL_CLMUL inline __m128i load16(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// a.lo * k.lo ^ a.hi * k.hi: `a` carried forward by the distance `k` encodes.
OSTREL_CLMUL inline __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

// Needs n >= 64; returns the state after the first n & ~15 bytes.
OSTREL_CLMUL std::uint32_t crc32_clmul(std::uint32_t state,
                                                                    const unsigned char* p,
                                                                    std::size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly_mu = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load16(p + 16);
  __m128i x3 = load16(p + 32);
  __m128i x4 = load16(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x1 = _mm_xor_si128(fold(x1, k1k2), load16(p));
    x2 = _mm_xor_si128(fold(x2, k1k2), load16(p + 16));
    x3 = _mm_xor_si128(fold(x3, k1k2), load16(p + 32));
    x4 = _mm_xor_si128(fold(x4, k1k2), load16(p + 48));
    p += 64;
    n -= 64;
  }
  x1 = _mm_xor_si128(fold(x1, k3k4), x2);
  x1 = _mm_xor_si128(fold(x1, k3k4), x3);
  x1 = _mm_xor_si128(fold(x1, k3k4), x4);
  while (n >= 16) {
    x1 = _mm_xor_si128(fold(x1, k3k4), load16(p));
    p += 16;
    n -= 16;
  }
  // 128 -> 64 bits (appending 32 zero bits), 64 -> 32 bits, then Barrett.
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00),
                     _mm_srli_si128(x1, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly_mu, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly_mu, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool have_clmul() {
  static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return ok;
}

#endif

}  // namespace

std::uint32_t crc32_raw(std::uint32_t state, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (n >= 64 && have_clmul()) {
    const std::size_t body = n & ~std::size_t{15};
    state = crc32_clmul(state, p, body);
    p += body;
    n -= body;
  }
#endif
  return crc32_tables(state, p, n);
}

std::uint32_t crc32_raw_portable(std::uint32_t state, const void* data, std::size_t n) {
  return crc32_tables(state, static_cast<const unsigned char*>(data), n);
}

}  // namespace ostrel::sidecar::internal
