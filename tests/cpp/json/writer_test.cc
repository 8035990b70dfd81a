/*
 * Tests for the JSON writer: how doubles and strings are formatted, how whole values are written
 * compactly, and how errors are turned into text. The helpers call write_double or write_string on
 * a scratch string. Each test checks either the exact output bytes or a round trip back through
 * std::from_chars. Whole values keep the order in which their members were inserted. The writer
 * appends to the string it is given, so the tests start from a prefix to show that nothing in
 * front is overwritten.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>

#include "json/error.h"

namespace corvane::json {
namespace {

// Gives the text write_double appends to an empty string, so every case sees only the number's own
// form.
std::string double_text(double d) {
  std::string out;
  write_double(d, out);
  return out;
}

TEST(JsonWriter, DoublesTakeTheShortestFormWithPlainDecimalsInTheMiddleRange) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-123.456, "-123.456"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {-0.00001, "-0.00001"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012.25, "123456789012.25"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1.2345e20, "1.2345e+20"},
      {1e300, "1e+300"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {18446744073709551616.0, "1.8446744073709552e+19"},  // one past u64: how huge integers come back
      {kInf, "null"},
      {-kInf, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  // The message names the expected text, since the double itself would print rounded.
  for (const auto& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, DoublesReadBackBitForBit) {
  std::mt19937_64 random(20240501);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = random();
    // Half of the cases near 1, where both layouts meet; the rest anywhere.
    if (i % 2 == 0) bits = (bits & 0x800FFFFFFFFFFFFFU) | ((1023U + random() % 120U - 60U) << 52);
    // The mask keeps the sign and the 52 mantissa bits and sets the biased exponent to 963 to
    // 1082, so values fall roughly between 2^-60 and 2^59, where plain and exponent forms both
    // occur.
    const double d = std::bit_cast<double>(bits);
    // Infinities and NaN are written as null, which from_chars cannot read back, so they are
    // skipped.
    if (!std::isfinite(d)) continue;
    const std::string text = double_text(d);
    double back = 0;
    // The whole text must be consumed and give the same bits, so -0.0 and the last mantissa bit
    // both survive.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    ASSERT_EQ(end, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

TEST(JsonWriter, StringsEscapeQuotesBackslashesAndControlsOnly) {
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\t\"\\\x01/\xC3\xA9", R"("\t\"\\\u0001/é")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x1f\x0b\x7f", "\"\\u001f\\u000b\x7f\""},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xFF\xC3", "\"\xFF\xC3\""},  // bytes that are not UTF-8 pass through untouched
      {"\"\"", R"("\"\"")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(c.text, out);
    EXPECT_EQ(out, c.json);
  }
  // Every byte below U+0020 without a short form takes a lower-case \u00xx escape.
  for (int c = 0; c < 0x20; ++c) {
    // These five have short escapes such as \t, checked above.
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    std::string out;
    write_string(std::string(1, static_cast<char>(c)), out);
    const char* hex = "0123456789abcdef";
    EXPECT_EQ(out, std::string("\"\\u00") + hex[c >> 4] + hex[c & 0xF] + "\"");
  }
}

TEST(JsonWriter, LongStringsEscapeEveryByteWhereverItStands) {
  // Long text is scanned a word at a time: each byte value at each offset of
  // such a word, and at the ragged end, is written as it is on its own.
  for (int byte = 0; byte < 256; ++byte) {
    std::string alone;
    write_string(std::string(1, static_cast<char>(byte)), alone);
    // Strips the surrounding quotes, leaving the escape one byte gets on its own.
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(byte);
      std::string out;
      write_string(text, out);
      // E.g. a quote at offset 5 must give five a's, \", then thirteen a's.
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + escaped + std::string(18 - at, 'a') + "\"")
          << byte << " at " << at;
    }
  }
}

TEST(JsonWriter, VeryLongStringsAreWrittenWhole) {
  // Text longer than the writer's blocks, with escapes on and around their edges.
  std::string text;
  std::string expected = "\"";
  for (std::size_t i = 0; i < 10000; ++i) {
    const bool edge = i % 4096 == 4095 || i % 4096 == 0 || i % 1000 == 7;
    const char c = edge ? (i % 3 == 0 ? '"' : i % 3 == 1 ? '\x01' : '\n') : static_cast<char>('a' + i % 26);
    text += c;
    std::string alone;
    write_string(std::string(1, c), alone);
    expected += alone.substr(1, alone.size() - 2);
  }
  expected += '"';
  // Starting from "[" checks that write_string appends rather than replacing the string.
  std::string out = "[";
  write_string(text, out);
  EXPECT_EQ(out, "[" + expected);
}

TEST(JsonWriter, WholeValuesAreCompactAndKeepMemberOrder) {
  Object inner;
  inner.insert("z", Value(nullptr));
  inner.insert("a", Array{Value(true), Value(false), Value(Array{}), Value(Object{})});
  Object outer;
  outer.insert("b", 1);
  outer.insert("a", -2);
  outer.insert("c", 1.0);
  outer.insert("d\n", "x");
  outer.insert("inner", std::move(inner));
  outer.insert("max", std::numeric_limits<std::uint64_t>::max());
  outer.insert("min", std::numeric_limits<std::int64_t>::min());
  // Members come out in insertion order rather than sorted, the key "d\n" is escaped, and the
  // 64-bit extremes are written in full.
  EXPECT_EQ(to_string(outer), R"({"b":1,"a":-2,"c":1.0,"d\n":"x","inner":{"z":null,"a":[true,false,[],{}]},)"
                              R"("max":18446744073709551615,"min":-9223372036854775808})");

  std::string out = "prefix:";
  write(Value(Array{Value(0), Value(-0.0), Value("")}), out);
  // Integer 0 writes as "0" while -0.0 keeps its sign and decimal point.
  EXPECT_EQ(out, R"(prefix:[0,-0.0,""])");
}

TEST(JsonError, ToStringAddsThePositionWhenThereIsOne) {
  EXPECT_EQ((Error{"trailing characters", Position{3, 14}}).to_string(),
            "trailing characters at line 3 column 14");
  // Without a position the message stands alone.
  EXPECT_EQ((Error{"missing field `messages`", std::nullopt}).to_string(), "missing field `messages`");
}

}  // namespace
}  // namespace corvane::json
