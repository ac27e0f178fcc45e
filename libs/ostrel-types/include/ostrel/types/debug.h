// The one debug form of a text: how every message of the system writes a
// name, a path or any other user-supplied text it quotes.
//
// debug_quote("a\"b\n") == "\"a\\\"b\\n\"". The scheme, applied byte by byte
// over UTF-8:
//   - the result is wrapped in double quotes;
//   - `"` becomes \" and `\` becomes \\ ;
//   - NUL, tab, line feed and carriage return become \0, \t, \n and \r;
//   - every other control character (U+0001..U+001F, U+007F and the C1
//     controls U+0080..U+009F) becomes \u{XX}: lower-case hexadecimal without
//     leading zeros, e.g. ESC is \u{1b};
//   - a byte that is not part of a well-formed UTF-8 sequence becomes \xHH
//     (two lower-case hexadecimal digits), so the output is always valid UTF-8;
//   - everything else, including printable non-ASCII text, is kept as it is.
//
// Pure function; safe from any thread.
#ifndef OSTREL_TYPES_DEBUG_H_
#define OSTREL_TYPES_DEBUG_H_

#include <string>
#include <string_view>

namespace ostrel::types {

std::string debug_quote(std::string_view text);

// Appends debug_quote(text) to out, for message builders.
void append_debug_quote(std::string& out, std::string_view text);

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_DEBUG_H_
