// SharedStr: an immutable string shared by reference count.
//
// Declarations, identifiers and part names are copied into many places (the
// gate, the builder, every step that addresses a part, the Python layer).
// Copying a SharedStr bumps a reference count and never copies text or
// allocates, so values holding them can be cloned on hot paths.
//
// Equality and ordering are by bytes, never by identity. The empty string is
// represented without an allocation.
//
// Thread safety: a SharedStr is immutable; distinct SharedStr objects that
// share one buffer may be copied and destroyed concurrently from any thread.
// One SharedStr object must not be assigned while another thread reads it.
#ifndef OSTREL_TYPES_SHARED_STR_H_
#define OSTREL_TYPES_SHARED_STR_H_

#include <compare>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::types {

class SharedStr {
 public:
  SharedStr() = default;
  SharedStr(std::string text);  // NOLINT(google-explicit-constructor)
  SharedStr(std::string_view text);  // NOLINT(google-explicit-constructor)
  SharedStr(const char* text);  // NOLINT(google-explicit-constructor)

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  const std::string& str() const;
  const char* c_str() const { return str().c_str(); }
  std::size_t size() const { return text_ ? text_->size() : 0; }
  bool empty() const { return size() == 0; }

  // True when both handles point at one buffer (a clone, not an equal copy).
  // Two empty strings always share.
  bool shares_buffer_with(const SharedStr& other) const { return text_ == other.text_; }

  friend bool operator==(const SharedStr& a, const SharedStr& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedStr& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedStr& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedStr& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SharedStr& a, const SharedStr& b) {
    return a.view() <=> b.view();
  }

 private:
  // Shared by every clone; freed by the last holder. Null for "".
  std::shared_ptr<const std::string> text_;
};

// Writes the text as it is.
std::ostream& operator<<(std::ostream& os, const SharedStr& s);

}  // namespace ostrel::types

template <>
struct std::hash<ostrel::types::SharedStr> {
  std::size_t operator()(const ostrel::types::SharedStr& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};

#endif  // OSTREL_TYPES_SHARED_STR_H_
