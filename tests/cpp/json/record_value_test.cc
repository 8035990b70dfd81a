// The value form of the record codec reads what the text form reads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.h"
#include "json/record.h"

namespace corvane::json {
namespace {

// Equality is defaulted so that readings from text and from a tree can be compared whole.
struct Inner {
  std::string name;
  std::optional<std::uint8_t> small;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Inner";
  static constexpr auto record_fields() {
    return std::tuple{required("name", &Inner::name), optional("small", &Inner::small)};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

using Shape = Union<"Shape", Inner, std::string, std::vector<double>>;
using Loose = Union<"Loose", Inner, Value>;

struct Outer {
  Shape shape;
  std::uint32_t count = 7;
  Tri<double> temperature;
  std::optional<std::string> note;
  std::optional<bool> flag;
  std::optional<std::uint64_t> seed;
  // A list of records, read with the same rules element by element.
  std::optional<std::vector<Inner>> items;
  // A map whose values are lists; a repeated key within the object is among the cases compared.
  std::optional<Map<std::vector<std::string>>> tags;
  std::optional<Loose> loose;
  // A record in three states, so null, a record, and a wrong type (true) each take a different
  // path.
  Tri<Inner> inner;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Outer";
  static constexpr auto record_fields() {
    return std::tuple{required("shape", &Outer::shape),
                      defaulted("count", &Outer::count),
                      three_state("temperature", &Outer::temperature),
                      optional_or_null("note", &Outer::note),
                      optional("flag", &Outer::flag),
                      optional("seed", &Outer::seed),
                      optional("items", &Outer::items),
                      optional("tags", &Outer::tags),
                      optional("loose", &Outer::loose),
                      three_state("inner", &Outer::inner)};
  }
  friend bool operator==(const Outer&, const Outer&) = default;
};

// A closed record that also reads from an array of its members.
struct Pair {
  std::string key;
  std::optional<std::uint32_t> weight;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Pair";
  // Pair refuses members it does not declare, so {"key":"k","extra":1} tests that refusal in both
  // forms.
  static constexpr bool deny_unknown_fields = true;
  // Lets Pair also be read from an array taking its members in declared order; the array cases,
  // too short, too long or mistyped, are compared between forms.
  static constexpr bool reads_sequence = true;
  static constexpr auto record_fields() {
    return std::tuple{required("key", &Pair::key), optional("weight", &Pair::weight)};
  }
  friend bool operator==(const Pair&, const Pair&) = default;
};

template <class T>
void expect_same_reading(std::string_view text) {
  // The text reading is the reference; the two tree readings must agree with it.
  const auto from_text = from_json<T>(text);
  const auto parsed = parse(text);
  ASSERT_TRUE(parsed) << text;
  const auto from_val = from_value<T>(*parsed);
  // A value that may be taken apart reads as its copy does.
  const auto from_owned = from_value<T>(Value(*parsed));
  ASSERT_EQ(from_text.has_value(), from_val.has_value()) << text;
  ASSERT_EQ(from_text.has_value(), from_owned.has_value()) << text;
  if (from_text) {
    EXPECT_EQ(*from_text, *from_val) << text;
    EXPECT_EQ(*from_text, *from_owned) << text;
  } else {
    // Only the messages are compared, since text faults carry a position and tree faults do not.
    EXPECT_EQ(from_text.error().message, from_val.error().message) << text;
    EXPECT_EQ(from_text.error().message, from_owned.error().message) << text;
    EXPECT_FALSE(from_val.error().position) << text;
  }
}

TEST(RecordValueForm, ReadsWhatTheTextFormReads) {
  const char* cases[] = {
      R"({"shape":"s"})",
      R"({"shape":{"name":"n","small":255,"x":[1,{"y":null}]},"count":0,"temperature":null,"note":null})",
      R"({"shape":[1,2.5,-3],"temperature":1,"seed":18446744073709551615,"flag":true,"z":1})",
      R"({"shape":{"name":"n","small":256}})",
      R"({"shape":5})",
      R"({"shape":[1,"x"]})",
      R"({"count":1})",
      R"({"shape":"s","count":-1})",
      R"({"shape":"s","count":4294967296})",
      R"({"shape":"s","count":1.5})",
      R"({"shape":"s","count":1e2})",
      R"({"shape":"s","count":"1"})",
      R"({"shape":"s","count":null})",
      R"({"shape":"s","temperature":"warm"})",
      R"({"shape":"s","note":3})",
      R"({"shape":"s","flag":"yes"})",
      R"({"shape":"s","seed":-5})",
      R"({"shape":"s","items":[{"name":"a"},{"small":1}]})",
      R"({"shape":"s","items":{}})",
      R"({"shape":"s","tags":{"a":["x"],"b":[],"a":["y"]}})",
      R"({"shape":"s","tags":{"a":[1]}})",
      R"({"shape":"s","tags":[]})",
      R"({"shape":"s","loose":{"name":"n"}})",
      R"({"shape":"s","loose":{"name":1}})",
      R"({"shape":"s","loose":null})",
      R"({"shape":"s","inner":null})",
      R"({"shape":"s","inner":{"name":"i","small":-1}})",
      R"({"shape":"s","inner":{"name":"é\u0301\n"},"note":"\"q\""})",
      R"({"shape":"s","inner":true})",
      R"([])",
      R"("text")",
      R"(null)",
      R"(12)",
      R"(-0.5)",
  };
  for (const char* text : cases) expect_same_reading<Outer>(text);

  // Long objects, whose unknown members are taken over whole when the value
  // may be taken apart, with known members among them.
  std::string many;
  // 40 unknown members per object, which takes the path that counts them ahead and takes them over
  // whole.
  for (int i = 0; i < 40; ++i) many += ",\"u" + std::to_string(i) + "\":" + std::to_string(i);
  // Known members stand among unknown ones at both ends. The second item lacks name, so this
  // reading must fail the same way in all three forms.
  expect_same_reading<Outer>(R"({"shape":"s","items":[{"name":"a")" + many + R"(,"small":1},{"small":1)" +
                             many + R"(}])" + many + "}");
  expect_same_reading<Outer>(R"({"shape":"s","inner":{"name":"i")" + many + R"(,"small":-1}})");
}

TEST(RecordValueForm, ClosedAndSequenceRecords) {
  const char* cases[] = {
      R"({"key":"k","weight":2})",
      R"({"key":"k","extra":1})",
      R"(["k",2])",
      R"(["k",null])",
      R"(["k"])",
      R"([])",
      R"(["k",2,3])",
      R"([1,2])",
      R"({"weight":2})",
  };
  for (const char* text : cases) expect_same_reading<Pair>(text);
}

TEST(RecordValueForm, MembersTypesAndUnionsOnTheirOwn) {
  // Each text is tried as u32, double and string, covering out-of-range, fractional, quoted and
  // null values for each type.
  for (const char* text : {"5", "-5", "4294967296", "1.0", "\"5\"", "null"}) {
    expect_same_reading<std::uint32_t>(text);
    expect_same_reading<double>(text);
    expect_same_reading<std::string>(text);
  }
  for (const char* text : {R"("s")", "[1,2]", R"({"name":"n"})", "true", "[\"x\"]"})
    expect_same_reading<Shape>(text);
}

TEST(RecordValueForm, NonFiniteNumbersReadAsTheNullTheyAreWrittenAs) {
  Object members;
  members.insert("shape", "s");
  members.insert("temperature", std::numeric_limits<double>::quiet_NaN());
  members.insert("note", std::numeric_limits<double>::infinity());
  // NaN goes to a three-state member and infinity to a string member; both read as null, which
  // leaves temperature null and note empty.
  const auto outer = from_value<Outer>(Value(members));
  ASSERT_TRUE(outer);
  EXPECT_TRUE(outer->temperature.is_null());
  EXPECT_FALSE(outer->note);
  // Read as a double on its own, infinity is a null and is refused as one.
  EXPECT_EQ(from_value<double>(Value(std::numeric_limits<double>::infinity())).error().message,
            "invalid type: null, expected f64");
}

}  // namespace
}  // namespace corvane::json

namespace corvane::json {
namespace {

// A list of numbers takes its text as its value form, and reads back from it
// as from the tree that text reads as: the same list, or the same fault.
TEST(RecordValueForm, NumberListsAreValuesOfTheirTextAndReadAsTrees) {
  const std::vector<std::uint8_t> bytes = {0, 97, 255};
  const Value value = to_value(bytes);
  // The vector is held as its written text rather than as a tree of numbers.
  ASSERT_NE(value.if_kept_text(), nullptr);
  EXPECT_EQ(to_string(value), "[0,97,255]");
  // A value kept as text compares equal to the array tree of the same numbers.
  EXPECT_EQ(value, Value(Array{0, 97, 255}));
  EXPECT_EQ(from_value<std::vector<std::uint8_t>>(Value(value)), bytes);
  // -0.0 keeps its sign, and infinity is written as null.
  EXPECT_EQ(to_string(to_value(std::vector<double>{1, -0.0, 0.5, std::numeric_limits<double>::infinity()})),
            "[1.0,-0.0,0.5,null]");

  for (const char* text :
       {"[1,300]", "[1,-1]", "[1.5]", "[1,\"a\"]", "[[1]]", "[{}]", "[null]", "[]", "[1, 2 ]"}) {
    SCOPED_TRACE(text);
    const auto tree = parse(text);
    ASSERT_TRUE(tree);
    const Value kept(KeptText{text});
    const auto from_tree = from_value<std::vector<std::uint8_t>>(*tree);
    const auto from_text = from_value<std::vector<std::uint8_t>>(kept);
    EXPECT_EQ(from_text, from_tree);
    // As a temporary, the kept text may be taken apart and must still give the same list or fault.
    EXPECT_EQ(from_value<std::vector<std::uint8_t>>(Value(KeptText{text})), from_tree);  // taken apart
  }
}

}  // namespace
}  // namespace corvane::json
