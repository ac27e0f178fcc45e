// Lossy UTF-8 and the JSON string form used by the manifest (the check
// itself is ostrel/types/utf8.h).
//
// Internal to the recording library. Pure functions.
#ifndef OSTREL_SIDECAR_SRC_UTF8_H_
#define OSTREL_SIDECAR_SRC_UTF8_H_

#include <string>
#include <string_view>

namespace ostrel::sidecar::internal {

// Replaces every maximal ill-formed subsequence with U+FFFD, as the Unicode
// standard recommends (so "\xE2\x82" becomes one replacement character).
std::string utf8_lossy(std::string_view bytes);

// Appends `text` (valid UTF-8) as a JSON string: quotes around; `"` and `\`
// escaped; control characters as \b \f \n \r \t or \u00XX; everything else
// as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ostrel::sidecar::internal

#endif  // OSTREL_SIDECAR_SRC_UTF8_H_
