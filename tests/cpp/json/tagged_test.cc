#include "json/tagged.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace corvane::json {
namespace {

struct LinkBody {
  std::string url;
  Object unknown_fields;

  static constexpr std::string_view record_name = "LinkBody";
  static constexpr auto record_fields() { return std::tuple{required("url", &LinkBody::url)}; }
  friend bool operator==(const LinkBody&, const LinkBody&) = default;
};

struct ModeBody {
  std::optional<bool> strict;
  Object unknown_fields;

  static constexpr std::string_view record_name = "ModeBody";
  static constexpr auto record_fields() { return std::tuple{optional("strict", &ModeBody::strict)}; }
  friend bool operator==(const ModeBody&, const ModeBody&) = default;
};

// Two tags share one body, as tool-choice modes do.
struct Sample : Tagged<LinkBody, ModeBody, ModeBody> {
  using Tagged::Tagged;
  enum Variant : std::size_t { Link, Auto, Any, Raw };
  static constexpr std::array<std::string_view, Raw> tags = {"url", "auto", "any"};
};

struct Holder {
  std::vector<Sample> items;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Holder";
  static constexpr auto record_fields() { return std::tuple{required("items", &Holder::items)}; }
};

// A body holding a record and a union of its own, as a stream event holds
// its message or its delta.
struct NestedBody {
  LinkBody link;
  Sample inner;
  Object unknown_fields;

  static constexpr std::string_view record_name = "NestedBody";
  static constexpr auto record_fields() {
    return std::tuple{required("link", &NestedBody::link), required("inner", &NestedBody::inner)};
  }
  friend bool operator==(const NestedBody&, const NestedBody&) = default;
};

struct Outer : Tagged<NestedBody> {
  using Tagged::Tagged;
  enum Variant : std::size_t { Nested, Raw };
  static constexpr std::array<std::string_view, Raw> tags = {"nested"};
};

// The variant read and the value written back, or the fault.
std::string outcome(std::string_view text) {
  auto value = parse(text);
  if (!value) return "unreadable test input: " + value.error().to_string();
  auto read = from_value<Sample>(*value);
  auto taken = dispatch<Sample>(*value);
  EXPECT_EQ(read.has_value(), taken.has_value()) << text;
  if (!read) {
    EXPECT_EQ(read.error(), taken.error()) << text;
    EXPECT_FALSE(read.error().position.has_value());
    return read.error().message;
  }
  EXPECT_EQ(*read, *taken) << text;
  // The text and value writers agree member for member.
  EXPECT_EQ(to_json(*read), to_string(to_value(*read))) << text;
  return std::to_string(read->index()) + " " + to_json(*read);
}

TEST(TypeDispatch, DecidesTheVariantFromTheTag) {
  const std::string_view kMissing = "missing field `type`";
  const struct {
    std::string_view given;
    std::string want;
  } rows[] = {
      // Not a tagged object at all: one message whatever stands there.
      {R"("url")", std::string(kMissing)},
      {"5", std::string(kMissing)},
      {"null", std::string(kMissing)},
      {R"(["url"])", std::string(kMissing)},
      {R"({"url":"u"})", std::string(kMissing)},
      // A tag that is not a string, shown as compact JSON.
      {R"({"type":5})", "`type` must be a string naming the variant, found 5"},
      {R"({"type":null})", "`type` must be a string naming the variant, found null"},
      {R"({"type":1.0})", "`type` must be a string naming the variant, found 1.0"},
      {R"({"type": {"a" : [1, true]}})",
       R"(`type` must be a string naming the variant, found {"a":[1,true]})"},
      // Tags compare byte for byte; anything else is kept whole, in place.
      {R"({"type":"url","url":"u"})", R"(0 {"type":"url","url":"u"})"},
      {R"({"type":"URL","url":"u"})", R"(3 {"type":"URL","url":"u"})"},
      {R"({"type":"Url","url":5})", R"(3 {"type":"Url","url":5})"},
      {R"({"b":1,"type":"","a":2})", R"(3 {"b":1,"type":"","a":2})"},
      {R"({"type":"url "})", R"(3 {"type":"url "})"},
      // A body shared by two tags is told apart by the tag.
      {R"({"strict":true,"type":"any"})", R"(2 {"type":"any","strict":true})"},
      {R"({"type":"auto","strict":null})", R"(1 {"type":"auto"})"},
      // A known tag whose body fails never falls back to Raw.
      {R"({"type":"url"})", "missing field `url`"},
      {R"({"type":"url","url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"any","strict":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(row.given), row.want) << row.given;
}

TEST(TypeDispatch, ABodyReadsANonFiniteNumberAsTheNullItIsWrittenAs) {
  // As a plain record does: the writer would write the number as null.
  Object members;
  members.insert("type", "auto");
  members.insert("strict", std::numeric_limits<double>::quiet_NaN());
  const auto taken = dispatch<Sample>(Value(members));
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->index(), Sample::Auto);
  EXPECT_FALSE(std::get<Sample::Auto>(taken->as_variant()).strict);
}

TEST(TypeDispatch, TakingTheTagOutMovesTheLastMemberIntoItsPlace) {
  const struct {
    std::string_view given;
    std::string_view want;
  } rows[] = {
      {R"({"type":"url","url":"u","U1":1,"U2":2})", R"({"type":"url","url":"u","U2":2,"U1":1})"},
      {R"({"url":"u","U1":1,"U2":2,"type":"url"})", R"({"type":"url","url":"u","U1":1,"U2":2})"},
      {R"({"url":"u","type":"url","U1":1})", R"({"type":"url","url":"u","U1":1})"},
      {R"({"U1":1,"type":"url","U2":2,"url":"u","U3":3})",
       R"({"type":"url","url":"u","U1":1,"U3":3,"U2":2})"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(row.given), "0 " + std::string(row.want)) << row.given;
}

TEST(TypeDispatch, RemoveTypeKeySwapsTheLastMemberIn) {
  Object object;
  for (const char* name : {"type", "a", "b", "c"}) object.push_back_new(name, Value(name));
  EXPECT_EQ(remove_type_key(object), Value("type"));
  EXPECT_EQ(to_string(Value(object)), R"({"c":"c","a":"a","b":"b"})");
  EXPECT_EQ(remove_type_key(object), std::nullopt);
  EXPECT_EQ(object.size(), 3u);
}

// `,"<prefix><i>":<i>` for i in [from, to).
std::string numbered(std::string_view prefix, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    out += ",\"" + std::string(prefix) + std::to_string(i) + "\":" + std::to_string(i);
  }
  return out;
}

// Long bodies, and the records and unions inside them, are taken apart
// rather than copied: known members from anywhere among many unknown ones,
// the unknown ones left in their order (the tag's place taken by the last
// member), and found by name afterwards.
TEST(TypeDispatch, LongNestedBodiesReadAsTheirCopiesDo) {
  const std::string text = R"({"type":"nested")" + numbered("a", 0, 20) + R"(,"link":{"l":0)" +
                           numbered("l", 1, 20) + R"(,"url":"x")" + numbered("l", 20, 40) +
                           R"(},"inner":{"type":"auto")" + numbered("i", 0, 20) + R"(,"strict":true)" +
                           numbered("i", 20, 40) + R"(},"z":0})";
  const std::string want = R"({"type":"nested","link":{"url":"x","l":0)" + numbered("l", 1, 40) +
                           R"(},"inner":{"type":"auto","strict":true,"i39":39)" + numbered("i", 0, 39) +
                           R"(},"z":0)" + numbered("a", 0, 20) + "}";
  auto value = parse(text);
  ASSERT_TRUE(value) << value.error().to_string();
  const auto read = from_value<Outer>(*value);
  const auto taken = dispatch<Outer>(*value);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, *read);
  EXPECT_EQ(to_json(*taken), want);
  EXPECT_EQ(to_string(to_value(*taken)), want);

  const NestedBody& body = std::get<Outer::Nested>(taken->as_variant());
  EXPECT_EQ(*body.unknown_fields.find("a19"), Value(19));
  EXPECT_EQ(*body.link.unknown_fields.find("l39"), Value(39));
  EXPECT_EQ(body.link.unknown_fields.find("url"), nullptr);
  const ModeBody& inner = std::get<Sample::Auto>(body.inner.as_variant());
  EXPECT_EQ(inner.unknown_fields[0].name, "i39");
  EXPECT_EQ(*inner.unknown_fields.find("i20"), Value(20));
  EXPECT_EQ(inner.unknown_fields.find("strict"), nullptr);
}

// A record or union passed as an rvalue is written to a value by moving what
// it holds; the value is the one a copy gives, and an lvalue is left as it was.
TEST(TypeDispatch, WritingAnRvalueGivesTheValueACopyGives) {
  const std::string long_link = R"({"type":"nested","link":{"url":"x")" + numbered("l", 0, 30) +
                                R"(},"inner":{"type":"any","strict":false},"z":0})";
  const std::string short_link =
      R"({"type":"nested","link":{"url":"x","l":1},"inner":{"type":"url","url":"u"}})";
  for (const std::string& text :
       {long_link, short_link, std::string(R"({"type":"other","k":[1,{"a":2}]})")}) {
    for (const bool repeat_known_name : {false, true}) {
      SCOPED_TRACE(text);
      auto read = from_json<Outer>(text);
      ASSERT_TRUE(read) << read.error().to_string();
      // Only code builds an unknown member named like a known one: it takes that member's place.
      if (repeat_known_name && read->index() == Outer::Nested) {
        std::get<Outer::Nested>(read->as_variant()).link.unknown_fields.insert("url", Value("y"));
      }
      const Outer kept = *read;
      const Value copied = to_value(*read);
      EXPECT_EQ(*read, kept);
      EXPECT_EQ(to_value(std::move(*read)), copied);
    }
  }
}

TEST(TypeDispatch, ReadsFromTextThroughAValue) {
  const struct {
    std::string_view given;
    std::string_view want;
  } rows[] = {
      // A name repeated inside one object keeps its first place and last value.
      {R"({"items":[{"type":"url","url":"a","x":1,"url":"b"}]})",
       R"({"items":[{"type":"url","url":"b","x":1}]})"},
      {R"({"items":[{"type":"url","type":"any"}]})", R"({"items":[{"type":"any"}]})"},
      // Faults are placed where the reader places record faults: after the
      // enclosing container's closing step.
      {R"({"items":[{"type":5}]})",
       "`type` must be a string naming the variant, found 5 at line 1 column 21"},
      {R"({"items":[{"type":"url"}, 1]})", "missing field `url` at line 1 column 26"},
      {R"({"items":[7]})", "missing field `type` at line 1 column 12"},
  };
  for (const auto& row : rows) {
    auto read = from_json<Holder>(row.given);
    EXPECT_EQ(read ? to_json(*read) : read.error().to_string(), row.want) << row.given;
  }
}

}  // namespace
}  // namespace corvane::json
