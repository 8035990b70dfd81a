/*
 * Checks that is_white_space accepts the Unicode white-space code points, not only the ASCII ones,
 * and rejects look-alikes. It also checks that trim_white_space strips such characters only at the
 * two ends of UTF-8 text and stops at bytes that do not decode.
 */
#include "text/white_space.h"

#include <gtest/gtest.h>

#include <string_view>

namespace corvane::text {
namespace {

TEST(WhiteSpace, TheUnicodePropertyNotJustAscii) {
  for (const char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                           U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    // The code point is printed as a number, since a char32_t has no readable stream output.
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // The zero-width space and the byte-order mark are not white space.
  for (const char32_t c : {U'a', U'\0', U'\u0008', U'\u200B', U'\uFEFF', U'\u180E', U'\U0010FFFF'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimTakesItFromBothEndsOnly) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00A0{}\u3000", "{}"},
      {"\u2028 a b \u2029", "a b"},
      {"a\u00A0", "a"},
      {"\u200B", "\u200B"},
      // Bytes that are not UTF-8 stop the trimming.
      {" \xA0 ", "\xA0"},
      {" \xC2", "\xC2"},
      {"\xE3\x80 ", "\xE3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace corvane::text
