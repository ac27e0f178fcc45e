#include "ostrel/types/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "json_lexer.h"
#include "ostrel/types/debug.h"

namespace ostrel::types {

namespace pb = google::protobuf;

namespace {

using detail::is_digit;
using detail::is_integer_lexeme;
using detail::JsonLexer;
using detail::lexeme_too_large;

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

// A JSON reader that maps one document straight onto a message through
// reflection, over the lexer's tokens and structure.
class Reader : private JsonLexer {
 public:
  explicit Reader(std::string_view text) : JsonLexer(text) {}

  bool read_document(pb::Message* msg) {
    skip_ws();
    if (at_end() || peek() != '{') return fail_expected("a JSON object");
    if (!read_message(msg)) return false;
    skip_ws();
    if (!at_end()) return fail(pos(), "trailing characters");
    return true;
  }

  using JsonLexer::error;

 private:
  // A scalar token: a string (decoded), a number lexeme, or a literal.
  struct Token {
    enum class Kind { String, Number, True, False } kind;
    std::size_t at;
    std::string text;  // String: the decoded text; Number: the lexeme
  };

  // At '{'. Fills `msg` from the object's members.
  bool read_message(pb::Message* msg) {
    if (!enter(pos())) return false;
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
            consume_null();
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
    leave();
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
      if (peek() != '{') return fail(pos(), "expected an object for map field " + f->full_name());
      return read_map(msg, f);
    }
    if (f->is_repeated()) {
      if (peek() != '[') return fail(pos(), "expected an array for repeated field " + f->full_name());
      if (!enter(pos())) return false;
      const bool ok = read_elements([&] {
        if (at_null()) return fail(pos(), "null is not allowed in repeated field " + f->full_name());
        return read_value(msg, f);
      });
      leave();
      return ok;
    }
    return read_value(msg, f);
  }

  bool read_map(pb::Message* msg, const pb::FieldDescriptor* f) {
    if (!enter(pos())) return false;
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
          if (at_null()) return fail(pos(), "null is not allowed as a value of map field " + f->full_name());
          return read_value(e, value_field);
        },
        key);
    leave();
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
      if (peek() != '{') return fail(pos(), "expected an object for field " + f->full_name());
      const pb::Reflection* r = msg->GetReflection();
      return read_message(add ? r->AddMessage(msg, f) : r->MutableMessage(msg, f));
    }
    Token t{Token::Kind::String, pos(), {}};
    if (!read_token(f, t)) return false;
    return set_scalar(msg, f, t, add);
  }

  bool read_token(const pb::FieldDescriptor* f, Token& t) {
    t.at = pos();
    const char c = peek();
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
      return fail(pos(), std::string("expected ") + type_word(f) + " for field " + f->full_name() +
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
    JsonLexer inner(t.text);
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
};

}  // namespace

std::expected<void, MappingError> read_json(std::string_view text, pb::Message& out) {
  Reader reader(text);
  if (!reader.read_document(&out)) return std::unexpected(MappingError::json(reader.error()));
  return {};
}

}  // namespace ostrel::types
