// The JSON lexer under the strict reader: whitespace, strings (escapes,
// surrogate pairs, UTF-8 validation), numbers, literals, the structure of
// objects and arrays, the nesting limit, and error texts that name their line
// and column. It knows nothing of messages; the reader (json_reader.cc) maps
// what it reads onto them.
//
// Every failure records one description with its position and makes the
// calls return false up to the top; the lexer is not used after that.
//
// Thread safety: a lexer belongs to one thread; the text must outlive it.
#ifndef OSTREL_TYPES_SRC_JSON_LEXER_H_
#define OSTREL_TYPES_SRC_JSON_LEXER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::types::detail {

inline constexpr int kMaxDepth = 128;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number lexeme has neither fraction nor exponent.
bool is_integer_lexeme(std::string_view lexeme);

// Whether a finite number lexeme whose conversion overflowed or underflowed
// was too large (rather than too close to zero).
bool lexeme_too_large(std::string_view lexeme);

class JsonLexer {
 public:
  explicit JsonLexer(std::string_view text) : s_(text) {}

  bool at_end() const { return pos_ >= s_.size(); }
  // The byte at the current position; only when not at_end().
  char peek() const { return s_[pos_]; }
  std::size_t pos() const { return pos_; }
  // The description of the first failure, with its line and column.
  const std::string& error() const { return error_; }

  void skip_ws();
  // Records `what` as found at byte `at`; returns false.
  bool fail(std::size_t at, std::string what);
  // "expected {what}" at the current position, or that the input ended.
  bool fail_expected(std::string_view what);
  // One nesting level more, opened at `at`; false beyond kMaxDepth. Every
  // successful enter() is matched by a leave().
  bool enter(std::size_t at);
  void leave() { --depth_; }

  bool consume_literal(std::string_view word);
  bool at_null() const { return s_.substr(pos_, 4) == "null"; }
  // At "null" (at_null()): steps over it.
  void consume_null() { pos_ += 4; }

  // At '"'. Decodes into `out` when given, else only validates.
  bool read_string(std::string* out);
  // At '-' or a digit; leaves the lexeme in `out`.
  bool read_number(std::string_view& out);
  // Validates any value without keeping it (the value of an unknown member).
  bool skip_value();

  // At '{': the members of an object. For each member `on_member(key_at)` is
  // called with the key decoded in `key` and the position after ':'.
  template <typename OnMember>
  bool read_members(OnMember&& on_member, std::string& key) {
    ++pos_;
    skip_ws();
    if (!at_end() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      if (at_end() || s_[pos_] != '"') return fail_expected("a member name in double quotes");
      const std::size_t key_at = pos_;
      if (!read_string(&key)) return false;
      skip_ws();
      if (at_end() || s_[pos_] != ':') return fail_expected("':'");
      ++pos_;
      skip_ws();
      if (at_end()) return fail_expected("a value");
      if (!on_member(key_at)) return false;
      skip_ws();
      if (at_end()) return fail_expected("',' or '}'");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail_expected("',' or '}'");
      ++pos_;
      skip_ws();
      if (!at_end() && s_[pos_] == '}') return fail(pos_, "trailing comma");
    }
  }

  // At '[': calls `on_element()` at the start of each element.
  template <typename OnElement>
  bool read_elements(OnElement&& on_element) {
    ++pos_;
    skip_ws();
    if (!at_end() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      if (at_end()) return fail_expected("a value");
      if (!on_element()) return false;
      skip_ws();
      if (at_end()) return fail_expected("',' or ']'");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail_expected("',' or ']'");
      ++pos_;
      skip_ws();
      if (!at_end() && s_[pos_] == ']') return fail(pos_, "trailing comma");
    }
  }

 private:
  // At '\\' inside a string.
  bool read_escape(std::string* out);
  bool read_hex4(std::uint32_t& cp);

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace ostrel::types::detail

#endif  // OSTREL_TYPES_SRC_JSON_LEXER_H_
