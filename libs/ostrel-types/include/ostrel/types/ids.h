// EpisodeId and ClaimId: opaque identifiers, and the maker of fresh episode
// ids.
//
// An id is whatever text it was built from; no format is imposed, so ids that
// arrive from the control plane ("int-<hex>", ...) pass through unchanged.
// Ids compare byte for byte, clone without copying text (they are SharedStr)
// and display as the bare text. The two kinds are distinct types so that one
// cannot be passed where the other is expected.
//
// Thread safety: ids are immutable values. UuidMaker is not thread-safe (one
// per thread or per owner); new_episode_id() may be called from any thread.
#ifndef OSTREL_TYPES_IDS_H_
#define OSTREL_TYPES_IDS_H_

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/types/shared_str.h"

namespace ostrel::types {

template <typename Tag>
class BasicId {
 public:
  BasicId() = default;
  explicit BasicId(SharedStr text) : text_(std::move(text)) {}
  explicit BasicId(std::string text) : text_(std::move(text)) {}
  explicit BasicId(std::string_view text) : text_(text) {}
  explicit BasicId(const char* text) : text_(text) {}

  const SharedStr& shared() const { return text_; }
  const std::string& str() const { return text_.str(); }
  std::string_view view() const { return text_.view(); }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const BasicId&, const BasicId&) = default;
  friend std::strong_ordering operator<=>(const BasicId& a, const BasicId& b) {
    return a.text_ <=> b.text_;
  }
  friend std::ostream& operator<<(std::ostream& os, const BasicId& id) { return os << id.view(); }

 private:
  SharedStr text_;
};

struct EpisodeIdTag {};
struct ClaimIdTag {};
using EpisodeId = BasicId<EpisodeIdTag>;
using ClaimId = BasicId<ClaimIdTag>;

// Random version-4 UUIDs from a seeded generator: tests pass a fixed seed and
// get a reproducible sequence; the runtime seeds from the operating system.
class UuidMaker {
 public:
  // Seeded from std::random_device (256 bits).
  UuidMaker();
  explicit UuidMaker(std::uint64_t seed);

  // 16 bytes with the version (4) and variant (10xx) bits set.
  std::array<std::uint8_t, 16> next_bytes();
  // The simple form: 32 lower-case hexadecimal digits, no hyphens.
  std::string next_simple();
  // The hyphenated form: 8-4-4-4-12 lower-case hexadecimal digits.
  std::string next_hyphenated();

 private:
  std::mt19937_64 rng_;
};

// "ep-" followed by the simple form of a fresh random UUID.
EpisodeId new_episode_id(UuidMaker& maker);
// The same from a per-thread maker seeded by the operating system.
EpisodeId new_episode_id();

}  // namespace ostrel::types

template <typename Tag>
struct std::hash<ostrel::types::BasicId<Tag>> {
  std::size_t operator()(const ostrel::types::BasicId<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};

#endif  // OSTREL_TYPES_IDS_H_
