#include "json/debug_quote.h"

#include <gtest/gtest.h>

namespace corvane::json {
namespace {

TEST(JsonDebugQuote, EscapesControlsCombiningMarksAndUnprintablesOnly) {
  const struct {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {std::string("a\"b\xCC\x81\0c", 7), R"("a\"b\u{301}\0c")"},  // U+0301 combining acute accent
      {"it's \\ / \t\r\n", R"("it's \\ / \t\r\n")"},
      {"\x01\x08\x0c\x1f\x7f", R"("\u{1}\u{8}\u{c}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xE0\xA4\x83",
       "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xE0\xA4\x83\""},
      {"\xC2\xA0|\xE3\x80\x80", R"("\u{a0}|\u{3000}")"},                          // Zs other than the space
      {"\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{ad}\u{200b}\u{feff}")"},        // Cf
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},                      // Zl, Zp
      {"\xEE\x80\x80\xF4\x8F\xBF\xBF", R"("\u{e000}\u{10ffff}")"},                // Co
      {"\xCD\xB8\xF0\x9F\xBF\xBA", R"("\u{378}\u{1fffa}")"},                      // Cn
      {"\xEF\xB8\x8F\xE2\x80\x8C\xEF\xBE\x9E", R"("\u{fe0f}\u{200c}\u{ff9e}")"},  // Grapheme_Extend
      // Bytes that are not UTF-8: one replacement character per broken sequence.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // a surrogate
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},                                          // cut short at the end
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out = "<";
    write_debug_quoted(c.text, out);
    EXPECT_EQ(out, std::string("<") + c.quoted);
  }
}

}  // namespace
}  // namespace corvane::json
