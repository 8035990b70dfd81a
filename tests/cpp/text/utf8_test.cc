#include "text/utf8.h"

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

// Bytes from outside that are not UTF-8, and the text they become: each
// invalid sequence is one U+FFFD.
struct LossyCase {
  std::string_view bytes;
  std::string_view text;
};

constexpr LossyCase kLossyCases[] = {
    {"<p>Servicio no disponible \xF1</p>", "<p>Servicio no disponible \xEF\xBF\xBD</p>"},  // Latin-1
    {"caf\xC3\xA9 \xE2\x82", "caf\xC3\xA9 \xEF\xBF\xBD"},        // a multibyte sequence cut at the end
    {"\xFF", "\xEF\xBF\xBD"},                                      // a lone 0xFF
    {"a\xE2\x82x", "a\xEF\xBF\xBDx"},                              // the valid prefix of a sequence is one fault
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                      // an overlong form: two faults
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},      // an encoded surrogate
    {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},                // valid text is kept as it is
    {"", ""},
};

TEST(LossyUtf8, ReplacesEachInvalidSequenceWithOneReplacementCharacter) {
  for (const LossyCase& c : kLossyCases) {
    const std::string out = lossy_utf8(c.bytes);
    EXPECT_EQ(out, c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(validate(out), std::nullopt);
  }
  std::string appended = "x";
  append_lossy_utf8("\xFF", appended);
  EXPECT_EQ(appended, "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvane::text
