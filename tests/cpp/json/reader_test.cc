#include "json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// Long objects are sized by counting ahead, and long objects met while
// counting for an enclosing array or object keep their count: what they read
// as must not change. Names and strings hold brackets, commas and colons,
// and names repeat on both sides of where the counting starts.
TEST(JsonReader, LongObjectsCountedAheadReadAsWritten) {
  using Model = std::vector<std::pair<std::string, std::string>>;
  // An object of `count` members whose text repeats a few names; `model`
  // receives what it reads as: first place, last value.
  const auto object = [](int count, const std::string& tag, Model& model) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
      const int k = i % 23 == 22 ? i / 2 : i;  // every 23rd member repeats an earlier name
      const std::string name = tag + ",:{[" + std::to_string(k);
      const std::string value = "v}]" + std::to_string(i);
      text += std::string(i ? "," : "") + "\"" + name + "\" : \"" + value + "\"";
      const auto at =
          std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.first == name; });
      if (at == model.end()) {
        model.emplace_back(name, value);
      } else {
        at->second = value;
      }
    }
    return text + "}";
  };
  const auto expect_reads_as = [](const Value& value, const Model& model) {
    const Object& o = value.as_object();
    ASSERT_EQ(o.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(o[i].name, model[i].first) << i;
      ASSERT_EQ(o[i].value, Value(model[i].second)) << i;
      ASSERT_EQ(o.find(model[i].first), &o[i].value) << i;
    }
  };

  // An array past its counting point holding long and short objects, then an
  // object whose later members are long objects.
  Model in_array[3];
  std::string text = "[";
  for (int i = 0; i < 300; ++i) text += std::to_string(i) + ",";
  text += "[" + object(700, "a", in_array[0]) + "," + object(5, "b", in_array[1]) + ",{\"x\":[" +
          object(400, "c", in_array[2]) + "]}],";
  Model outer;
  Model in_object[2];
  std::string members = object(300, "o", outer);
  members.pop_back();
  members += ",\"long\":" + object(1000, "d", in_object[0]);
  members += ",\"short\":" + object(20, "e", in_object[1]) + "}";
  text += members + "]";

  const auto value = parse(text);
  ASSERT_TRUE(value) << value.error().to_string();
  const Array& items = value->as_array();
  ASSERT_EQ(items.size(), 302U);
  const Array& objects = items[300].as_array();
  ASSERT_EQ(objects.size(), 3U);
  expect_reads_as(objects[0], in_array[0]);
  expect_reads_as(objects[1], in_array[1]);
  expect_reads_as(objects[2].as_object().find("x")->as_array()[0], in_array[2]);
  const Object& last = items[301].as_object();
  ASSERT_EQ(last.size(), outer.size() + 2);
  for (std::size_t i = 0; i < outer.size(); ++i) EXPECT_EQ(last[i].name, outer[i].first) << i;
  expect_reads_as(*last.find("long"), in_object[0]);
  expect_reads_as(*last.find("short"), in_object[1]);

  // The same object alone counts for itself.
  const auto alone = parse(members);
  ASSERT_TRUE(alone) << alone.error().to_string();
  EXPECT_EQ(*alone, items[301]);
}

}  // namespace
// A reply cut short by its connection is taken whole only when its own form
// shows its end: an object or array closed, with nothing but whitespace
// after it. A number, string or literal alone could be the start of a longer
// text, or is no reply.
TEST(JsonReader, AWholeDocumentIsAnObjectOrArrayClosed) {
  struct Case {
    std::string_view text;
    bool whole;
  };
  for (const Case& c :
       {Case{R"({"n":"00"})", true}, Case{"[1,2]", true}, Case{" {} \r\n", true}, Case{R"({"n":"00")", false},
        Case{R"({"n":"0)", false}, Case{"[1,2", false}, Case{R"({"a":{"b":[]})", false},
        Case{R"({"a":"}"})", true}, Case{R"({"a":"\"}")", false}, Case{"12", false}, Case{R"("text")", false},
        Case{"true", false}, Case{"", false}, Case{"{} x", false}, Case{"{}{}", false}}) {
    EXPECT_EQ(json::is_whole_document(c.text), c.whole) << c.text;
  }
}

}  // namespace corvane::json
