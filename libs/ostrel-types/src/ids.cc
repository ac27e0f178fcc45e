#include "ostrel/types/ids.h"

#include <cstring>

namespace ostrel::types {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_bytes(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
}

// Ids must not collide across processes and hosts, so the generator gets
// far more entropy than one 64-bit seed would carry.
std::mt19937_64 os_seeded() {
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
  return std::mt19937_64(seq);
}

}  // namespace

UuidMaker::UuidMaker() : rng_(os_seeded()) {}
UuidMaker::UuidMaker(std::uint64_t seed) : rng_(seed) {}

std::array<std::uint8_t, 16> UuidMaker::next_bytes() {
  std::array<std::uint8_t, 16> b{};
  const std::uint64_t hi = rng_();
  const std::uint64_t lo = rng_();
  std::memcpy(b.data(), &hi, 8);
  std::memcpy(b.data() + 8, &lo, 8);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string UuidMaker::next_simple() {
  const auto b = next_bytes();
  std::string out;
  out.reserve(32);
  append_hex_bytes(out, b.data(), b.size());
  return out;
}

std::string UuidMaker::next_hyphenated() {
  const auto b = next_bytes();
  std::string out;
  out.reserve(36);
  std::size_t at = 0;
  for (std::size_t group : {4, 2, 2, 2, 6}) {
    if (at != 0) out.push_back('-');
    append_hex_bytes(out, b.data() + at, group);
    at += group;
  }
  return out;
}

EpisodeId new_episode_id(UuidMaker& maker) { return EpisodeId("ep-" + maker.next_simple()); }

EpisodeId new_episode_id() {
  thread_local UuidMaker maker;
  return new_episode_id(maker);
}

}  // namespace ostrel::types
