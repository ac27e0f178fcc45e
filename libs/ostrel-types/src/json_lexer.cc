#include "json_lexer.h"

#include <string>
#include <utility>

#include "ostrel/types/utf8.h"

namespace ostrel::types::detail {
namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_integer_lexeme(std::string_view lexeme) {
  return lexeme.find_first_of(".eE") == std::string_view::npos;
}

// Whether a finite number lexeme whose conversion overflowed or underflowed
// was too large (rather than too close to zero): the position of its leading
// significant digit relative to the decimal point, plus its exponent.
bool lexeme_too_large(std::string_view lexeme) {
  std::size_t i = lexeme[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;  // digits before the point, or minus the zeros after it
  bool seen_digit = false;
  for (; i < lexeme.size() && lexeme[i] >= '0' && lexeme[i] <= '9'; ++i) {
    if (lexeme[i] != '0') seen_digit = true;
    if (seen_digit) ++magnitude;
  }
  if (i < lexeme.size() && lexeme[i] == '.') {
    for (++i; i < lexeme.size() && lexeme[i] >= '0' && lexeme[i] <= '9'; ++i) {
      if (lexeme[i] != '0') seen_digit = true;
      if (!seen_digit) --magnitude;
    }
  }
  std::int64_t exponent = 0;
  if (i < lexeme.size()) {  // 'e' or 'E'
    ++i;
    const bool negative = lexeme[i] == '-';
    if (lexeme[i] == '-' || lexeme[i] == '+') ++i;
    for (; i < lexeme.size(); ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (lexeme[i] - '0'), std::int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

void JsonLexer::skip_ws() {
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool JsonLexer::fail(std::size_t at, std::string what) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = std::move(what) + " at line " + std::to_string(line) + " column " +
           std::to_string(at - line_start + 1);
  return false;
}

bool JsonLexer::fail_expected(std::string_view what) {
  if (at_end()) return fail(pos_, "unexpected end of input, expected " + std::string(what));
  return fail(pos_, "expected " + std::string(what));
}

bool JsonLexer::enter(std::size_t at) {
  if (++depth_ > kMaxDepth) {
    return fail(at, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  return true;
}

bool JsonLexer::consume_literal(std::string_view word) {
  if (s_.substr(pos_, word.size()) != word) return fail(pos_, "invalid literal");
  pos_ += word.size();
  return true;
}

bool JsonLexer::read_string(std::string* out) {
  const std::size_t start = pos_;
  ++pos_;
  if (out != nullptr) out->clear();
  while (true) {
    // Copy the run of plain characters in one go.
    const std::size_t run = pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out != nullptr) out->append(s_.substr(run, pos_ - run));
    if (at_end()) return fail(start, "unterminated string");
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail(pos_, "control character in a string (escape it)");
    if (c >= 0x80) {
      const types::Utf8Sequence seq = types::utf8_sequence(s_, pos_);
      if (!seq.well_formed) return fail(pos_, "invalid UTF-8 in a string");
      if (out != nullptr) out->append(s_.substr(pos_, seq.length));
      pos_ += seq.length;
      continue;
    }
    if (!read_escape(out)) return false;
  }
}

bool JsonLexer::read_escape(std::string* out) {
  const std::size_t at = pos_;
  ++pos_;
  if (at_end()) return fail(pos_, "unexpected end of input in an escape");
  const char e = s_[pos_++];
  char plain = 0;
  switch (e) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint32_t cp = 0;
      if (!read_hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "lone trailing surrogate in a \\u escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low = 0;
        if (s_.substr(pos_, 2) != "\\u") return fail(at, "lone leading surrogate in a \\u escape");
        pos_ += 2;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail(at, "lone leading surrogate in a \\u escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out != nullptr) append_utf8(*out, cp);
      return true;
    }
    default:
      return fail(at, "invalid escape");
  }
  if (out != nullptr) *out += plain;
  return true;
}

bool JsonLexer::read_hex4(std::uint32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i, ++pos_) {
    const int v = at_end() ? -1 : hex_value(s_[pos_]);
    if (v < 0) return fail(pos_, "invalid \\u escape (expected four hexadecimal digits)");
    cp = cp * 16 + static_cast<std::uint32_t>(v);
  }
  return true;
}

bool JsonLexer::read_number(std::string_view& out) {
  const std::size_t start = pos_;
  if (s_[pos_] == '-') ++pos_;
  if (at_end() || !is_digit(s_[pos_])) return fail(pos_, "invalid number (expected a digit)");
  if (s_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(s_[pos_])) return fail(pos_, "invalid number (leading zero)");
  } else {
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  if (!at_end() && s_[pos_] == '.') {
    ++pos_;
    if (at_end() || !is_digit(s_[pos_])) return fail(pos_, "invalid number (expected a digit after '.')");
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (at_end() || !is_digit(s_[pos_])) return fail(pos_, "invalid number (expected an exponent)");
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  out = s_.substr(start, pos_ - start);
  return true;
}

bool JsonLexer::skip_value() {
  skip_ws();
  if (at_end()) return fail_expected("a value");
  switch (s_[pos_]) {
    case '{': {
      if (!enter(pos_)) return false;
      std::string key;
      const bool ok = read_members([&](std::size_t) { return skip_value(); }, key);
      --depth_;
      return ok;
    }
    case '[': {
      if (!enter(pos_)) return false;
      const bool ok = read_elements([&] { return skip_value(); });
      --depth_;
      return ok;
    }
    case '"':
      return read_string(nullptr);
    case 't':
      return consume_literal("true");
    case 'f':
      return consume_literal("false");
    case 'n':
      return consume_literal("null");
    default:
      if (s_[pos_] == '-' || is_digit(s_[pos_])) {
        std::string_view lexeme;
        return read_number(lexeme);
      }
      return fail_expected("a value");
  }
}

}  // namespace ostrel::types::detail
