#include "json/reader.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace corvane::json {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string fault(std::string_view text) {
  const auto read = parse(text);
  return read ? "ok" : read.error().to_string();
}

// Long arrays are counted ahead and read in place; what they read as must not
// change: nested long arrays, strings holding brackets and commas, objects
// holding arrays, and short arrays around them.
TEST(JsonReader, LongArraysReadAsWritten) {
  std::string inner_numbers = "[";
  for (int i = 0; i < 700; ++i) inner_numbers += (i ? "," : "") + std::to_string(i);
  inner_numbers += "]";
  std::string inner_strings = "[";
  for (int i = 0; i < 300; ++i) inner_strings += std::string(i ? "," : "") + R"("s,]\"[)" + std::to_string(i) + "\"";
  inner_strings += "]";
  std::string text = "[";
  for (int i = 0; i < 600; ++i) {
    if (i) text += ',';
    if (i == 10) {
      text += inner_numbers;
    } else if (i == 300) {
      text += inner_strings;
    } else if (i == 400) {
      text += R"({"a":[1,[2,{"b":"]"}]],"c":[]})";
    } else if (i == 500) {
      text += "[" + inner_numbers + "," + inner_strings + "]";
    } else {
      text += std::to_string(i % 7);
    }
  }
  text += "]";

  const auto value = parse(text);
  ASSERT_TRUE(value) << value.error().to_string();
  EXPECT_EQ(to_string(*value), text);
  const Array& items = value->as_array();
  ASSERT_EQ(items.size(), 600U);
  EXPECT_EQ(items[10].as_array().size(), 700U);
  EXPECT_EQ(items[10].as_array()[699], Value(699));
  EXPECT_EQ(items[300].as_array()[299], Value("s,]\"[299"));
  EXPECT_EQ(items[500].as_array()[1].as_array().size(), 300U);
  // Reading exactly: no room kept beyond the elements.
  EXPECT_EQ(items.capacity(), 600U);
  EXPECT_EQ(items[10].as_array().capacity(), 700U);
}

TEST(JsonReader, FaultsInLongArraysKeepTheirPositions) {
  const std::string zeros = "[" + repeat("0,", 300);
  const std::string cases[][2] = {
      {zeros + "x]", "expected value at line 1 column 602"},
      {zeros + "]", "trailing comma at line 1 column 602"},
      {zeros + "0", "EOF while parsing a list at line 1 column 602"},
      {zeros + "0 0]", "expected `,` or `]` at line 1 column 604"},
      {zeros + "\"a", "EOF while parsing a string at line 1 column 603"},
      {zeros + repeat("[", 130) + repeat("]", 130) + "]", "recursion limit exceeded at line 1 column 728"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(fault(text), want) << text.substr(590);
}

// Each name is looked up once however many there are; a repeated name keeps
// its first place and its last value.
TEST(JsonReader, ManyMembersKeepFirstPlaceAndLastValue) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k500":"x","k0":"y","k999":null})";
  const auto value = parse(text);
  ASSERT_TRUE(value) << value.error().to_string();
  const Object& o = value->as_object();
  ASSERT_EQ(o.size(), 1000U);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(o[i].name, "k" + std::to_string(i));
  EXPECT_EQ(o[0].value, Value("y"));
  EXPECT_EQ(o[500].value, Value("x"));
  EXPECT_EQ(o[999].value, Value());
  EXPECT_EQ(*o.find("k777"), Value(777));
}

}  // namespace
}  // namespace corvane::json
