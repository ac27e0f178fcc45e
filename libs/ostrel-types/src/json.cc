#include "ostrel/types/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>

#include "ostrel/types/debug.h"
#include "ostrel/types/descriptor_pool.h"

namespace ostrel::types {

namespace pb = google::protobuf;

std::string MappingError::message() const {
  switch (kind_) {
    case Kind::Json:
      return "json: " + detail_;
    case Kind::DescriptorNotFound:
      return "message type " + debug_quote(detail_) + " not found in the embedded descriptor set";
    case Kind::Transcode:
      return "proto transcode: " + detail_;
  }
  return detail_;
}

namespace {

constexpr int kMaxDepth = 128;

// Error texts quote user input; a megabyte-long bad enum name must not become
// a megabyte-long message.
std::string quote_excerpt(std::string_view text) {
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return debug_quote(text);
  std::size_t cut = kMax;
  // Back up to a character boundary so the excerpt stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return debug_quote(text.substr(0, cut)) + "...";
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no UTF-16 surrogates
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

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

// Standard or URL-safe alphabet, padding optional, as proto3 JSON allows.
bool base64_decode(std::string_view in, std::string& out) {
  static constexpr auto kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 62; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    t['+'] = t['-'] = 62;
    t['/'] = t['_'] = 63;
    return t;
  }();
  std::size_t n = in.size();
  if (n % 4 == 0 && n >= 1 && in[n - 1] == '=') --n;
  if (n % 4 == 3 && n >= 1 && in[n - 1] == '=') --n;
  if (n % 4 == 1) return false;
  out.clear();
  out.reserve(n / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = kTable[static_cast<unsigned char>(in[i])];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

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

// A JSON reader that maps one document straight onto a message through
// reflection. Every failure records one description with its position and
// makes the calls return false up to the top.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool read_document(pb::Message* msg) {
    skip_ws();
    if (at_end() || s_[pos_] != '{') return fail_expected("a JSON object");
    if (!read_message(msg)) return false;
    skip_ws();
    if (!at_end()) return fail(pos_, "trailing characters");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // A scalar token: a string (decoded), a number lexeme, or a literal.
  struct Token {
    enum class Kind { String, Number, True, False } kind;
    std::size_t at;
    std::string text;  // String: the decoded text; Number: the lexeme
  };

  bool at_end() const { return pos_ >= s_.size(); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool fail(std::size_t at, std::string what) {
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

  bool fail_expected(std::string_view what) {
    if (at_end()) return fail(pos_, "unexpected end of input, expected " + std::string(what));
    return fail(pos_, "expected " + std::string(what));
  }

  bool enter(std::size_t at) {
    if (++depth_ > kMaxDepth) {
      return fail(at, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return true;
  }

  bool consume_literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail(pos_, "invalid literal");
    pos_ += word.size();
    return true;
  }

  // At '"'. Decodes into `out` when given, else only validates.
  bool read_string(std::string* out) {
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
        const std::size_t n = utf8_sequence(s_.substr(pos_));
        if (n == 0) return fail(pos_, "invalid UTF-8 in a string");
        if (out != nullptr) out->append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (!read_escape(out)) return false;
    }
  }

  // At '\\' inside a string.
  bool read_escape(std::string* out) {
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

  bool read_hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      const int v = at_end() ? -1 : hex_value(s_[pos_]);
      if (v < 0) return fail(pos_, "invalid \\u escape (expected four hexadecimal digits)");
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // At '-' or a digit; leaves the lexeme in `out`.
  bool read_number(std::string_view& out) {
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

  // Validates any value without keeping it (the value of an unknown member).
  bool skip_value() {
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

  bool at_null() const { return s_.substr(pos_, 4) == "null"; }

  // At '{'. Fills `msg` from the object's members.
  bool read_message(pb::Message* msg) {
    if (!enter(pos_)) return false;
    const pb::Descriptor* d = msg->GetDescriptor();
    std::vector<char> seen(static_cast<std::size_t>(d->field_count()), 0);
    std::vector<const pb::FieldDescriptor*> oneof_set(static_cast<std::size_t>(d->oneof_decl_count()));
    std::string key;
    const bool ok = read_members(
        [&](std::size_t key_at) {
          const pb::FieldDescriptor* f = find_field(d, key);
          if (f == nullptr) return skip_value();  // unknown names are tolerated
          auto& already = seen[static_cast<std::size_t>(f->index())];
          if (already) return fail(key_at, "duplicate field " + quote_excerpt(key));
          already = 1;
          if (at_null()) {  // null means absent, for every kind of field
            pos_ += 4;
            return true;
          }
          if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
            auto& other = oneof_set[static_cast<std::size_t>(o->index())];
            if (other != nullptr) {
              return fail(key_at, "oneof " + debug_quote(o->name()) + " has two members set: " +
                                      debug_quote(other->json_name()) + " and " + debug_quote(f->json_name()));
            }
            other = f;
          }
          return read_field(msg, f);
        },
        key);
    --depth_;
    return ok;
  }

  static const pb::FieldDescriptor* find_field(const pb::Descriptor* d, std::string_view key) {
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->json_name() == key || f->name() == key) return f;
    }
    return nullptr;
  }

  // At a non-null value of field `f`.
  bool read_field(pb::Message* msg, const pb::FieldDescriptor* f) {
    if (f->is_map()) {
      if (s_[pos_] != '{') return fail(pos_, "expected an object for map field " + f->full_name());
      return read_map(msg, f);
    }
    if (f->is_repeated()) {
      if (s_[pos_] != '[') return fail(pos_, "expected an array for repeated field " + f->full_name());
      if (!enter(pos_)) return false;
      const bool ok = read_elements([&] {
        if (at_null()) return fail(pos_, "null is not allowed in repeated field " + f->full_name());
        return read_value(msg, f);
      });
      --depth_;
      return ok;
    }
    return read_value(msg, f);
  }

  bool read_map(pb::Message* msg, const pb::FieldDescriptor* f) {
    if (!enter(pos_)) return false;
    const pb::Descriptor* entry = f->message_type();
    const pb::FieldDescriptor* key_field = entry->map_key();
    const pb::FieldDescriptor* value_field = entry->map_value();
    std::unordered_set<std::string> keys;
    std::string key;
    const bool ok = read_members(
        [&](std::size_t key_at) {
          pb::Message* e = msg->GetReflection()->AddMessage(msg, f);
          std::string canonical;
          if (!set_map_key(e, key_field, key, key_at, canonical)) return false;
          if (!keys.insert(std::move(canonical)).second) {
            return fail(key_at, "duplicate map key " + quote_excerpt(key));
          }
          if (at_null()) return fail(pos_, "null is not allowed as a value of map field " + f->full_name());
          return read_value(e, value_field);
        },
        key);
    --depth_;
    return ok;
  }

  bool set_map_key(pb::Message* e, const pb::FieldDescriptor* kf, const std::string& key, std::size_t at,
                   std::string& canonical) {
    const pb::Reflection* r = e->GetReflection();
    const Token t{Token::Kind::String, at, key};
    switch (kf->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(e, kf, key);
        canonical = key;
        return true;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        if (key != "true" && key != "false") return fail(at, "expected \"true\" or \"false\" as a map key");
        r->SetBool(e, kf, key == "true");
        canonical = key;
        return true;
      default: {
        if (key.empty() || !is_integer_lexeme(key)) {
          return fail(at, "expected an integer map key, got " + quote_excerpt(key));
        }
        if (!set_scalar(e, kf, t, false)) return false;
        canonical = key;
        // Two spellings of one number ("0" and "-0") are one key.
        if (canonical == "-0") canonical = "0";
        return true;
      }
    }
  }

  // At a non-null value of `f`; sets it, or appends it for a repeated field.
  bool read_value(pb::Message* msg, const pb::FieldDescriptor* f) {
    const bool add = f->is_repeated();
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (s_[pos_] != '{') return fail(pos_, "expected an object for field " + f->full_name());
      const pb::Reflection* r = msg->GetReflection();
      return read_message(add ? r->AddMessage(msg, f) : r->MutableMessage(msg, f));
    }
    Token t{Token::Kind::String, pos_, {}};
    if (!read_token(f, t)) return false;
    return set_scalar(msg, f, t, add);
  }

  bool read_token(const pb::FieldDescriptor* f, Token& t) {
    t.at = pos_;
    const char c = s_[pos_];
    if (c == '"') {
      t.kind = Token::Kind::String;
      return read_string(&t.text);
    }
    if (c == 't' || c == 'f') {
      t.kind = c == 't' ? Token::Kind::True : Token::Kind::False;
      return consume_literal(c == 't' ? "true" : "false");
    }
    if (c == '-' || is_digit(c)) {
      t.kind = Token::Kind::Number;
      std::string_view lexeme;
      if (!read_number(lexeme)) return false;
      t.text.assign(lexeme);
      return true;
    }
    if (c == '{' || c == '[') {
      return fail(pos_, std::string("expected ") + type_word(f) + " for field " + f->full_name() +
                            ", found " + (c == '{' ? "an object" : "an array"));
    }
    return fail_expected("a value");
  }

  static const char* type_word(const pb::FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_BOOL: return "a boolean";
      case pb::FieldDescriptor::CPPTYPE_STRING: return "a string";
      case pb::FieldDescriptor::CPPTYPE_ENUM: return "an enum name or number";
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: return "an object";
      default: return "a number";
    }
  }

  bool wrong_type(const pb::FieldDescriptor* f, const Token& t) {
    return fail(t.at, std::string("expected ") + type_word(f) + " for field " + f->full_name());
  }

  bool set_scalar(pb::Message* msg, const pb::FieldDescriptor* f, const Token& t, bool add) {
    const pb::Reflection* r = msg->GetReflection();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: {
        std::int32_t v = 0;
        if (!to_integer(f, t, v)) return false;
        add ? r->AddInt32(msg, f, v) : r->SetInt32(msg, f, v);
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_INT64: {
        std::int64_t v = 0;
        if (!to_integer(f, t, v)) return false;
        add ? r->AddInt64(msg, f, v) : r->SetInt64(msg, f, v);
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT32: {
        std::uint32_t v = 0;
        if (!to_integer(f, t, v)) return false;
        add ? r->AddUInt32(msg, f, v) : r->SetUInt32(msg, f, v);
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT64: {
        std::uint64_t v = 0;
        if (!to_integer(f, t, v)) return false;
        add ? r->AddUInt64(msg, f, v) : r->SetUInt64(msg, f, v);
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
        double v = 0;
        if (!to_double(f, t, v)) return false;
        add ? r->AddDouble(msg, f, v) : r->SetDouble(msg, f, v);
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_FLOAT: {
        double v = 0;
        if (!to_double(f, t, v)) return false;
        if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
          return fail(t.at, "number out of range for float field " + f->full_name());
        }
        add ? r->AddFloat(msg, f, static_cast<float>(v)) : r->SetFloat(msg, f, static_cast<float>(v));
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL: {
        if (t.kind != Token::Kind::True && t.kind != Token::Kind::False) return wrong_type(f, t);
        const bool v = t.kind == Token::Kind::True;
        add ? r->AddBool(msg, f, v) : r->SetBool(msg, f, v);
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        int v = 0;
        if (!to_enum(f, t, v)) return false;
        add ? r->AddEnumValue(msg, f, v) : r->SetEnumValue(msg, f, v);
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        if (t.kind != Token::Kind::String) return wrong_type(f, t);
        if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
          std::string bytes;
          if (!base64_decode(t.text, bytes)) return fail(t.at, "invalid base64 for bytes field " + f->full_name());
          add ? r->AddString(msg, f, std::move(bytes)) : r->SetString(msg, f, std::move(bytes));
        } else {
          add ? r->AddString(msg, f, t.text) : r->SetString(msg, f, t.text);
        }
        return true;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        break;
    }
    return wrong_type(f, t);
  }

  // The number a token stands for: a number, or a string holding one.
  bool number_lexeme(const pb::FieldDescriptor* f, const Token& t, std::string_view& lexeme) {
    if (t.kind == Token::Kind::Number) {
      lexeme = t.text;
      return true;
    }
    if (t.kind != Token::Kind::String) return wrong_type(f, t);
    // A quoted number follows the JSON number grammar exactly.
    Reader inner(t.text);
    if (t.text.empty() || !(t.text[0] == '-' || is_digit(t.text[0])) || !inner.read_number(lexeme) ||
        lexeme.size() != t.text.size()) {
      return fail(t.at, "expected a number for field " + f->full_name() + ", got " + quote_excerpt(t.text));
    }
    return true;
  }

  template <typename T>
  bool to_integer(const pb::FieldDescriptor* f, const Token& t, T& out) {
    std::string_view lexeme;
    if (!number_lexeme(f, t, lexeme)) return false;
    const std::string range_error = "integer out of range for field " + f->full_name();
    if (is_integer_lexeme(lexeme)) {
      const bool negative = lexeme[0] == '-';
      const std::string_view digits = negative ? lexeme.substr(1) : lexeme;
      std::uint64_t magnitude = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec != std::errc() || end != digits.data() + digits.size()) return fail(t.at, range_error);
      if (negative) {
        if (magnitude == 0) {
          out = 0;
          return true;
        }
        if constexpr (std::is_unsigned_v<T>) {
          return fail(t.at, range_error);
        } else {
          const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
          if (magnitude > limit) return fail(t.at, range_error);
          out = static_cast<T>(-static_cast<__int128>(magnitude));
          return true;
        }
      }
      if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(t.at, range_error);
      out = static_cast<T>(magnitude);
      return true;
    }
    // 1e3 or 2.0: accepted when the value is exactly an integer in range.
    double d = 0;
    const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (ec == std::errc::result_out_of_range) {
      if (lexeme_too_large(lexeme)) return fail(t.at, range_error);
      // Underflow: a nonzero value too close to zero to be an integer.
      return fail(t.at, "expected an integer for field " + f->full_name());
    }
    if (ec != std::errc() || end != lexeme.data() + lexeme.size()) return fail(t.at, range_error);
    if (d != std::trunc(d)) return fail(t.at, "expected an integer for field " + f->full_name());
    const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);  // exclusive
    const double lower = std::is_signed_v<T> ? -upper : 0.0;
    if (!(d >= lower && d < upper)) return fail(t.at, range_error);
    out = static_cast<T>(d);
    return true;
  }

  bool to_double(const pb::FieldDescriptor* f, const Token& t, double& out) {
    if (t.kind == Token::Kind::String) {
      if (t.text == "NaN") {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
      }
      if (t.text == "Infinity" || t.text == "-Infinity") {
        out = t.text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
      }
    }
    std::string_view lexeme;
    if (!number_lexeme(f, t, lexeme)) return false;
    const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
    if (ec == std::errc::result_out_of_range) {
      if (lexeme_too_large(lexeme)) return fail(t.at, "number out of range for field " + f->full_name());
      out = lexeme[0] == '-' ? -0.0 : 0.0;
      return true;
    }
    if (ec != std::errc() || end != lexeme.data() + lexeme.size()) {
      return fail(t.at, "invalid number for field " + f->full_name());
    }
    return true;
  }

  bool to_enum(const pb::FieldDescriptor* f, const Token& t, int& out) {
    const pb::EnumDescriptor* e = f->enum_type();
    if (t.kind == Token::Kind::String) {
      const pb::EnumValueDescriptor* v = e->FindValueByName(t.text);
      if (v == nullptr) {
        return fail(t.at, "unknown enum value " + quote_excerpt(t.text) + " for " + e->full_name() +
                              " (field " + f->full_name() + ")");
      }
      out = v->number();
      return true;
    }
    if (t.kind != Token::Kind::Number) return wrong_type(f, t);
    // Open enums: any 32-bit number is kept, named or not.
    std::int32_t v = 0;
    if (!to_integer(f, t, v)) return false;
    out = v;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

pb::DynamicMessageFactory& dynamic_factory() {
  // Intentionally never freed, like the pool it serves. GetPrototype is
  // thread-safe.
  static pb::DynamicMessageFactory* const factory = new pb::DynamicMessageFactory(&descriptor_pool());
  return *factory;
}

constexpr char kTypeUrlPrefix[] = "type.googleapis.com";

pb::util::TypeResolver* type_resolver() {
  // Stateless over the immutable pool, so shared by every thread; never freed.
  static pb::util::TypeResolver* const resolver =
      pb::util::NewTypeResolverForDescriptorPool(kTypeUrlPrefix, &descriptor_pool());
  return resolver;
}

std::unique_ptr<pb::Message> new_dynamic(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(dynamic_factory().GetPrototype(d)->New());
}

}  // namespace

std::expected<const pb::Descriptor*, MappingError> message_descriptor(std::string_view full_name) {
  const pb::Descriptor* d = descriptor_pool().FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return std::unexpected(MappingError::descriptor_not_found(std::string(full_name)));
  return d;
}

std::expected<std::string, MappingError> message_to_json(std::string_view full_name, const pb::Message& message) {
  auto d = message_descriptor(full_name);
  if (!d) return std::unexpected(std::move(d.error()));
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    return std::unexpected(MappingError::transcode("cannot encode a " + message.GetTypeName()));
  }
  auto dynamic = new_dynamic(*d);
  if (!dynamic->ParseFromString(bytes)) {
    return std::unexpected(MappingError::transcode("cannot decode a " + std::string(full_name) +
                                                   " from the encoded " + message.GetTypeName()));
  }
  // Deterministic bytes put map entries in key order, so equal messages
  // always give the same text; the printer writes the wire order.
  std::string canonical;
  {
    pb::io::StringOutputStream stream(&canonical);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!dynamic->SerializeToCodedStream(&coded)) {
      return std::unexpected(MappingError::transcode("cannot encode the " + std::string(full_name) + " read"));
    }
  }
  std::string out;
  out.reserve(128);
  pb::util::JsonPrintOptions options;  // compact, JSON names, enum names, 64-bit as strings
  const std::string type_url = std::string(kTypeUrlPrefix) + "/" + std::string(full_name);
  if (auto status = pb::util::BinaryToJsonString(type_resolver(), type_url, canonical, &out, options);
      !status.ok()) {
    return std::unexpected(MappingError::json(std::string(status.message())));
  }
  return out;
}

std::expected<void, MappingError> read_json(std::string_view text, pb::Message& out) {
  Reader reader(text);
  if (!reader.read_document(&out)) return std::unexpected(MappingError::json(reader.error()));
  return {};
}

std::expected<void, MappingError> message_from_json(std::string_view full_name, std::string_view text,
                                                    pb::Message& out) {
  auto d = message_descriptor(full_name);
  if (!d) return std::unexpected(std::move(d.error()));
  auto dynamic = new_dynamic(*d);
  if (auto r = read_json(text, *dynamic); !r) return r;
  std::string bytes;
  if (!dynamic->SerializeToString(&bytes)) {
    return std::unexpected(MappingError::transcode("cannot encode the " + std::string(full_name) + " read"));
  }
  out.Clear();
  if (!out.ParseFromString(bytes)) {
    out.Clear();
    return std::unexpected(MappingError::transcode("cannot decode a " + out.GetTypeName() + " from the encoded " +
                                                   std::string(full_name)));
  }
  return {};
}

}  // namespace ostrel::types
