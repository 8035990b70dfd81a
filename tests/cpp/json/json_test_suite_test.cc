// The public JSONTestSuite parsing files, each read as one whole JSON value.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace corvane::json {
namespace {

// CORVANE_SOURCE_DIR must expand to a string literal, since it is joined to the path text by
// adjacent-literal concatenation; the suite's `test_parsing` and `test_transform` directories sit
// under this path.
const std::filesystem::path kSuite = CORVANE_SOURCE_DIR "/tests/fixtures/JSONTestSuite";

// The file is opened in binary mode, so carriage returns, byte-order marks and UTF-16 bytes reach
// the reader exactly as stored; the BOM and UTF-16 cases in the table rely on this.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// What reading gives: the value written back compactly, or the refusal with its position.
std::string outcome(const std::string& text) {
  // One string holds both success and refusal, so a single string comparison checks the written
  // value or the error message and its position together.
  const auto value = parse(text);
  return value ? "ok " + to_string(*value) : "refused: " + value.error().to_string();
}

// Files whose outcome the JSON standard leaves to the reader, and what ours does: numbers beyond a
// double's range are refused, ones below it read as zero, integers beyond 64 bits read as doubles;
// text that is not UTF-8 (raw or through unpaired surrogate escapes), byte-order marks and UTF-16
// are refused; nesting stops at 127 levels.
const std::map<std::string, std::string> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", "ok [0.0]"},
    {"i_number_huge_exp.json", "refused: number out of range at line 1 column 136"},
    {"i_number_neg_int_huge_exp.json", "refused: number out of range at line 1 column 9"},
    {"i_number_pos_double_huge_exp.json", "refused: number out of range at line 1 column 10"},
    {"i_number_real_neg_overflow.json", "refused: number out of range at line 1 column 15"},
    {"i_number_real_pos_overflow.json", "refused: number out of range at line 1 column 14"},
    {"i_number_real_underflow.json", "ok [0.0]"},
    {"i_number_too_big_neg_int.json", "ok [-1.2312312312312312e+29]"},
    {"i_number_too_big_pos_int.json", "ok [1e+20]"},
    {"i_number_very_big_negative_int.json", "ok [-2.374623746732769e+47]"},
    {"i_object_key_lone_2nd_surrogate.json",
     "refused: lone leading surrogate in hex escape at line 1 column 8"},
    {"i_string_1st_surrogate_but_2nd_missing.json",
     "refused: unexpected end of hex escape at line 1 column 9"},
    {"i_string_1st_valid_surrogate_2nd_invalid.json",
     "refused: lone leading surrogate in hex escape at line 1 column 14"},
    {"i_string_UTF-16LE_with_BOM.json", "refused: expected value at line 1 column 1"},
    {"i_string_UTF-8_invalid_sequence.json", "refused: invalid unicode code point at line 1 column 9"},
    {"i_string_UTF8_surrogate_U+D800.json", "refused: invalid unicode code point at line 1 column 6"},
    {"i_string_incomplete_surrogate_and_escape_valid.json",
     "refused: unexpected end of hex escape at line 1 column 10"},
    {"i_string_incomplete_surrogate_pair.json",
     "refused: lone leading surrogate in hex escape at line 1 column 8"},
    {"i_string_incomplete_surrogates_escape_valid.json",
     "refused: lone leading surrogate in hex escape at line 1 column 14"},
    {"i_string_invalid_lonely_surrogate.json", "refused: unexpected end of hex escape at line 1 column 9"},
    {"i_string_invalid_surrogate.json", "refused: unexpected end of hex escape at line 1 column 9"},
    {"i_string_invalid_utf-8.json", "refused: invalid unicode code point at line 1 column 4"},
    {"i_string_inverted_surrogates_U+1D11E.json",
     "refused: lone leading surrogate in hex escape at line 1 column 8"},
    {"i_string_iso_latin_1.json", "refused: invalid unicode code point at line 1 column 4"},
    {"i_string_lone_second_surrogate.json",
     "refused: lone leading surrogate in hex escape at line 1 column 8"},
    {"i_string_lone_utf8_continuation_byte.json", "refused: invalid unicode code point at line 1 column 4"},
    {"i_string_not_in_unicode_range.json", "refused: invalid unicode code point at line 1 column 7"},
    {"i_string_overlong_sequence_2_bytes.json", "refused: invalid unicode code point at line 1 column 5"},
    {"i_string_overlong_sequence_6_bytes.json", "refused: invalid unicode code point at line 1 column 9"},
    {"i_string_overlong_sequence_6_bytes_null.json",
     "refused: invalid unicode code point at line 1 column 9"},
    {"i_string_truncated-utf-8.json", "refused: invalid unicode code point at line 1 column 5"},
    {"i_string_utf16BE_no_BOM.json", "refused: expected value at line 1 column 1"},
    {"i_string_utf16LE_no_BOM.json", "refused: expected value at line 1 column 2"},
    {"i_structure_500_nested_arrays.json", "refused: recursion limit exceeded at line 1 column 128"},
    {"i_structure_UTF-8_BOM_empty_object.json", "refused: expected value at line 1 column 1"},
};

// The transform files: what each reads as, written back compactly. A repeated name keeps its first
// place and its last value; names are not normalised.
const std::map<std::string, std::string> kTransforms = {
    {"number_-9223372036854775808.json", "ok [-9223372036854775808]"},
    {"number_-9223372036854775809.json", "ok [-9.223372036854776e+18]"},
    {"number_1.0.json", "ok [1.0]"},
    {"number_1.000000000000000005.json", "ok [1.0]"},
    {"number_1000000000000000.json", "ok [1000000000000000]"},
    {"number_10000000000000000999.json", "ok [10000000000000000999]"},
    {"number_1e-999.json", "ok [0.0]"},
    {"number_1e6.json", "ok [1000000.0]"},
    {"number_9223372036854775807.json", "ok [9223372036854775807]"},
    {"number_9223372036854775808.json", "ok [9223372036854775808]"},
    {"object_key_nfc_nfd.json", "ok {\"é\":\"NFC\",\"é\":\"NFD\"}"},
    {"object_key_nfd_nfc.json", "ok {\"é\":\"NFD\",\"é\":\"NFC\"}"},
    {"object_same_key_different_values.json", "ok {\"a\":2}"},
    {"object_same_key_same_value.json", "ok {\"a\":1}"},
    {"object_same_key_unclear_values.json", "ok {\"a\":-0.0}"},
    {"string_1_escaped_invalid_codepoint.json", "refused: unexpected end of hex escape at line 1 column 9"},
    {"string_1_invalid_codepoint.json", "refused: invalid unicode code point at line 1 column 6"},
    {"string_2_escaped_invalid_codepoints.json",
     "refused: lone leading surrogate in hex escape at line 1 column 14"},
    {"string_2_invalid_codepoints.json", "refused: invalid unicode code point at line 1 column 9"},
    {"string_3_escaped_invalid_codepoints.json",
     "refused: lone leading surrogate in hex escape at line 1 column 14"},
    {"string_3_invalid_codepoints.json", "refused: invalid unicode code point at line 1 column 12"},
    {"string_with_escaped_NULL.json", "ok [\"A\\u0000B\"]"},
};

// The switch goes by the first letter of each file name: `y` files must read, `n` files must be
// refused, and every other file must have an exact outcome in kImplementationDefined. The
// directory is walked in whatever order the filesystem gives, and no check depends on that order.
TEST(JsonTestSuite, AcceptedFilesReadAndRejectedFilesAreRefusedWithAPosition) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kSuite / "test_parsing")) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    const auto value = parse(text);
    // The count is taken before the switch, so every directory entry adds one, whatever its
    // prefix.
    ++seen;
    switch (name[0]) {
      // gtest evaluates the streamed text only when the expectation fails, so `value.error()` is
      // reached only when the file was refused.
      case 'y': EXPECT_TRUE(value) << name << ": " << value.error().to_string(); break;
      case 'n':
        // A refusal with no position fails here just as an accepted file does.
        EXPECT_TRUE(!value && value.error().position) << name << " is not refused with a position";
        break;
      // This branch covers the `i` files and any name with an unexpected first letter.
      default: {
        const auto decided = kImplementationDefined.find(name);
        // An unrecorded file ends the whole test at this point, so the count check below does not
        // run.
        ASSERT_NE(decided, kImplementationDefined.end()) << name << " has no recorded outcome";
        EXPECT_EQ(outcome(text), decided->second) << name;
      }
    }
  }
  // A fixed count catches fixture files that were added or removed without the tables being
  // updated.
  EXPECT_EQ(seen, 318);
}

// Only the files named in kTransforms are read; other files in `test_transform` are not checked
// here.
TEST(JsonTestSuite, TransformFilesReadToTheRecordedValues) {
  // std::map keeps its keys sorted, so the files are checked, and any failures reported, in name
  // order, each failure tagged with its file name.
  for (const auto& [name, want] : kTransforms) {
    EXPECT_EQ(outcome(read_file(kSuite / "test_transform" / name)), want) << name;
  }
}

}  // namespace
}  // namespace corvane::json
