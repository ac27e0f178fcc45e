// The one UTF-8 check of the system: the JSON lexer, debug_quote and the
// recording's text fields all read UTF-8 through it.
//
// Well-formed means as the Unicode standard defines it: the shortest form
// only (no overlong encodings), no UTF-16 surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF.
//
// Pure functions; safe from any thread.
#ifndef OSTREL_TYPES_UTF8_H_
#define OSTREL_TYPES_UTF8_H_

#include <cstddef>
#include <string_view>

namespace ostrel::types {

// The sequence at the start of a text: a well-formed character of `length`
// bytes, or, when ill-formed, its maximal ill-formed prefix (at least one
// byte; the unit a lossy decoder replaces with one U+FFFD).
struct Utf8Sequence {
  std::size_t length = 0;
  bool well_formed = false;

  bool operator==(const Utf8Sequence&) const = default;
};

// The sequence starting at text[at]. Requires at < text.size().
Utf8Sequence utf8_sequence(std::string_view text, std::size_t at);

// True when every sequence of `text` is well-formed.
bool is_valid_utf8(std::string_view text);

}  // namespace ostrel::types

#endif  // OSTREL_TYPES_UTF8_H_
