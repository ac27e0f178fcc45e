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
// so this runs several times faster than the table loop where it matters;
// where the CPU has it, the 512-bit form below runs twice as fast again.
#define OSTREL_CLMUL __attribute__((target("pclmul,sse4.1")))

OSTREL_CLMUL inline __m128i load16(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// a.lo * k.lo ^ a.hi * k.hi: `a` carried forward by the distance `k` encodes.
OSTREL_CLMUL inline __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

// A fold over d bits multiplies by x^(d+32) (low half) and x^(d-32) (high
// half); here as _mm_set_epi64x takes them, high half first.
constexpr long long kFold256[2] = {0x1322d1430, 0x11542778a};
constexpr long long kFold64[2] = {0x1c6e41596, 0x154442bd4};
constexpr long long kFold16[2] = {0x0ccaa009e, 0x1751997d0};

// The last 128 bits of a fold -> the raw 32-bit state: 128 -> 64 bits
// (appending 32 zero bits), 64 -> 32 bits, then Barrett.
OSTREL_CLMUL inline std::uint32_t reduce(__m128i x) {
  const __m128i k3k4 = _mm_set_epi64x(kFold16[0], kFold16[1]);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly_mu = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, k3k4, 0x10), _mm_srli_si128(x, 8));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k5, 0x00), _mm_srli_si128(x, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), poly_mu, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly_mu, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// Needs n >= 64; returns the state after the first n & ~15 bytes.
OSTREL_CLMUL std::uint32_t crc32_clmul(std::uint32_t state, const unsigned char* p, std::size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(kFold64[0], kFold64[1]);
  const __m128i k3k4 = _mm_set_epi64x(kFold16[0], kFold16[1]);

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
  return reduce(x1);
}

bool have_clmul() {
  static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return ok;
}

// The same fold over four 512-bit lanes, 256 bytes per step (x^(2048+32)
// and x^(2048-32)), then into one lane by the 64-byte fold and into 128 bits
// by the 16-byte one. About 38 GB/s against 15-23 for the 128-bit loop on
// a 1 MiB chunk in cache.
#define OSTREL_VCLMUL __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

OSTREL_VCLMUL inline __m512i load(const unsigned char* at) { return _mm512_loadu_si512(at); }

// The constant pair in every 128-bit lane.
OSTREL_VCLMUL inline __m512i lanes(const long long (&k)[2]) {
  return _mm512_set_epi64(k[0], k[1], k[0], k[1], k[0], k[1], k[0], k[1]);
}

OSTREL_VCLMUL inline __m512i fold512(__m512i a, __m512i k, __m512i next) {
  // 0x96: a ^ b ^ c.
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00),
                                   _mm512_clmulepi64_epi128(a, k, 0x11), next, 0x96);
}

// Needs n >= 256; returns the state after the first n & ~255 bytes.
OSTREL_VCLMUL std::uint32_t crc32_vclmul(std::uint32_t state, const unsigned char* p, std::size_t n) {
  const __m512i k256 = lanes(kFold256);
  const __m512i k64 = lanes(kFold64);
  const __m128i k16 = _mm_set_epi64x(kFold16[0], kFold16[1]);

  __m512i x0 = _mm512_xor_si512(load(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(state))));
  __m512i x1 = load(p + 64);
  __m512i x2 = load(p + 128);
  __m512i x3 = load(p + 192);
  p += 256;
  n -= 256;
  while (n >= 256) {
    x0 = fold512(x0, k256, load(p));
    x1 = fold512(x1, k256, load(p + 64));
    x2 = fold512(x2, k256, load(p + 128));
    x3 = fold512(x3, k256, load(p + 192));
    p += 256;
    n -= 256;
  }
  x0 = fold512(x0, k64, x1);
  x0 = fold512(x0, k64, x2);
  x0 = fold512(x0, k64, x3);
  // The four lanes through memory: GCC 12 warns about the extract intrinsics.
  alignas(64) unsigned char lanes4[64];
  _mm512_store_si512(lanes4, x0);
  __m128i x = load16(lanes4);
  x = _mm_xor_si128(fold(x, k16), load16(lanes4 + 16));
  x = _mm_xor_si128(fold(x, k16), load16(lanes4 + 32));
  x = _mm_xor_si128(fold(x, k16), load16(lanes4 + 48));
  return reduce(x);
}

bool have_vclmul() {
  static const bool ok = have_clmul() && __builtin_cpu_supports("vpclmulqdq") &&
                         __builtin_cpu_supports("avx512f");
  return ok;
}

#endif

}  // namespace

std::uint32_t crc32_raw(std::uint32_t state, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (n >= 256 && have_vclmul()) {
    const std::size_t body = n & ~std::size_t{255};
    state = crc32_vclmul(state, p, body);
    p += body;
    n -= body;
  }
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
