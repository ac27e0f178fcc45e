#include "ostrel/types/error.h"

#include <string>

#include <gtest/gtest.h>

#include "ostrel/types/debug.h"

namespace ostrel::types {
namespace {

TEST(TypesError, EveryVariantWritesItsFixedText) {
  struct Case {
    TypesError error;
    std::string message;
  };
  const Case cases[] = {
      {TypesError::missing_field("ActionSpace.space"), "missing required field: ActionSpace.space"},
      {TypesError::invalid_enum(9, "rotation_encoding"), "invalid enum value 9 for rotation_encoding"},
      {TypesError::invalid_enum(-1, "Verb"), "invalid enum value -1 for Verb"},
      {TypesError::empty_frame_id(),
       "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"},
      {TypesError::unspecified("delta_frame"),
       "delta_frame must be declared, never guessed (is UNSPECIFIED)"},
      {TypesError::dimension_mismatch(7, 6), "dimension mismatch: expected 7, got 6"},
      {TypesError::nested_composite("left"),
       "Composite nesting depth is pinned to 1 in v0 (part \"left\" is itself composite)"},
      {TypesError::duplicate_part("left"), "duplicate composite part name \"left\""},
      {TypesError::unknown_part("a\"b\\c\n"), "action references unknown part \"a\\\"b\\\\c\\n\""},
      {TypesError::missing_part("right"), "part \"right\" missing from composite action"},
      {TypesError::opaque_not_executable(),
       "opaque action spaces are monitor-only and cannot be flattened for execution"},
      {TypesError::noop_not_executable(), "NOOP markers are gate outputs, not executable actions"},
      {TypesError::invalid_value("rate_hz", "must be > 0 at the top level"),
       "invalid rate_hz: must be > 0 at the top level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(TypesError, ComparesByVariantAndArguments) {
  EXPECT_EQ(TypesError::duplicate_part("left"), TypesError::duplicate_part("left"));
  EXPECT_NE(TypesError::duplicate_part("left"), TypesError::unknown_part("left"));
  EXPECT_NE(TypesError::dimension_mismatch(7, 6), TypesError::dimension_mismatch(6, 7));
  EXPECT_TRUE(TypesError::missing_part("x").is<TypesError::MissingPart>());
  ASSERT_NE(TypesError::invalid_enum(3, "x").get_if<TypesError::InvalidEnum>(), nullptr);
  EXPECT_EQ(TypesError::invalid_enum(3, "x").get_if<TypesError::InvalidEnum>()->value, 3);
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"left", "\"left\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},           // C1 control NEL
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},  // printable UTF-8 kept
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},  // euro sign kept
      {"bad\xff", "\"bad\\xff\""},           // not UTF-8
      {"\xc3", "\"\\xc3\""},                 // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(debug_quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace ostrel::types
