#include "ostrel/types/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::types {
namespace {

// Each lead byte's edges: the first and last well-formed second bytes, and
// the first ill-formed one on either side, where overlong forms, surrogates
// and code points above U+10FFFF begin.
TEST(Utf8Sequence, AcceptsTheShortestFormsOfScalarValuesOnly) {
  struct Case {
    std::string text;
    Utf8Sequence seq;
  };
  const Case cases[] = {
      {"a", {1, true}},
      {std::string("\0", 1), {1, true}},
      {"\x7F", {1, true}},
      {"\x80", {1, false}},              // lone continuation byte
      {"\xC0\xAF", {1, false}},          // overlong '/'
      {"\xC1\xBF", {1, false}},          // overlong U+007F
      {"\xC2\x80", {2, true}},           // U+0080
      {"\xDF\xBF", {2, true}},           // U+07FF
      {"\xC2\x41", {1, false}},          // no continuation
      {"\xC2", {1, false}},              // truncated
      {"\xE0\x9F\xBF", {1, false}},      // overlong U+07FF
      {"\xE0\xA0\x80", {3, true}},       // U+0800
      {"\xED\x9F\xBF", {3, true}},       // U+D7FF
      {"\xED\xA0\x80", {1, false}},      // U+D800, a surrogate
      {"\xED\xBF\xBF", {1, false}},      // U+DFFF
      {"\xEE\x80\x80", {3, true}},       // U+E000
      {"\xEF\xBF\xBF", {3, true}},       // U+FFFF
      {"\xE2\x82", {2, false}},          // truncated after two bytes
      {"\xE2\x82\x41", {2, false}},
      {"\xF0\x8F\xBF\xBF", {1, false}},  // overlong U+FFFF
      {"\xF0\x90\x80\x80", {4, true}},   // U+10000
      {"\xF4\x8F\xBF\xBF", {4, true}},   // U+10FFFF
      {"\xF4\x90\x80\x80", {1, false}},  // U+110000
      {"\xF0\x9F\x98", {3, false}},      // truncated after three bytes
      {"\xF5\x80\x80\x80", {1, false}},
      {"\xFF", {1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const Utf8Sequence seq = utf8_sequence(c.text, 0);
    EXPECT_EQ(seq.length, c.seq.length);
    EXPECT_EQ(seq.well_formed, c.seq.well_formed);
    EXPECT_EQ(is_valid_utf8(c.text), c.seq.well_formed && c.seq.length == c.text.size());
  }
}

TEST(Utf8Sequence, ReadsFromTheGivenOffsetToTheEndOfTheText) {
  const std::string text = "ok \xE2\x82\xAC\xE2\x82";
  EXPECT_EQ(utf8_sequence(text, 3), (Utf8Sequence{3, true}));
  EXPECT_EQ(utf8_sequence(text, 6), (Utf8Sequence{2, false}));
  EXPECT_TRUE(is_valid_utf8(text.substr(0, 6)));
  EXPECT_FALSE(is_valid_utf8(text));
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace ostrel::types
