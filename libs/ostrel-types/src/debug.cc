#include "ostrel/types/debug.h"

#include <cstdint>
#include <cstdio>

#include "ostrel/types/utf8.h"

namespace ostrel::types {
namespace {

void append_hex(std::string& out, const char* format, unsigned value) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void append_debug_quote(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    const Utf8Sequence seq = utf8_sequence(text, i);
    if (!seq.well_formed) {
      append_hex(out, "\\x%02x", c);  // byte by byte
      ++i;
      continue;
    }
    const std::size_t len = seq.length;
    if (len == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_hex(out, "\\u{%x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (len == 2 && c == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
      // C1 control: U+0080..U+009F.
      append_hex(out, "\\u{%x}", static_cast<std::uint8_t>(text[i + 1]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quote(out, text);
  return out;
}

}  // namespace ostrel::types
