/*
 * Converts arbitrary bytes to valid UTF-8 by substituting U+FFFD, and appends text as a quoted
 * JSON string with JSON's escapes.
 */
#include "utf8.h"

#include "ostrel/types/utf8.h"

namespace ostrel::sidecar::internal {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // The sequence length must be at least 1 for the loop to advance; for an ill-formed sequence
    // it spans the bytes that one replacement stands for.
    const types::Utf8Sequence seq = types::utf8_sequence(bytes, i);
    if (seq.well_formed) {
      out.append(bytes.substr(i, seq.length));
    } else {
      // The three-byte UTF-8 encoding of U+FFFD.
      out.append("\xef\xbf\xbd");
    }
    i += seq.length;
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace ostrel::sidecar::internal
