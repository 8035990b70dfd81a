/*
 * Tests the record codec, which reads JSON text or a value tree into a struct whose
 * record_fields() gives each member a class (required, defaulted, three_state, optional_or_null,
 * optional, at_most) and writes it back with to_json or to_value. The local records Part, Sample,
 * Shelf and Rack cover unions, three-state and defaulted members, lists of records and a capped
 * list. fault() reads a Sample and reduces the result to "ok" or the fault's full text. The cases
 * pin down several things: fault messages with their line and column, and the nesting limit. They
 * also pin write order (declared members, then unknown ones), how absent and null differ by member
 * class, union arm order, and that long arrays read exactly and are sized once.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include "gateway/openai_compat/api/chat_completions/function_object.h"
#include "gateway/openai_compat/api/chat_completions/usage.h"

namespace corvane::json {
namespace {

using openai::CompletionUsage;
using openai::FunctionObject;

// A record exercising what the wire records use: a union whose last arm keeps
// any value, a three-state member, a list of records and a defaulted count.
struct Part {
  std::string type;
  std::string text;
  // Members not named in record_fields land here; the round-trip tests show them written after the
  // declared members, in the order first met.
  Object unknown_fields;

  // The name that faults quote, as in "expected struct Sample".
  static constexpr std::string_view record_name = "Part";
  // The tuple's order is the order members are written in, whatever order the text gave them.
  static constexpr auto record_fields() {
    return std::tuple{required("type", &Part::type), required("text", &Part::text)};
  }
};

using Content = Union<"Content", std::string, std::vector<Part>>;
using Loose = Union<"Loose", Part, Value>;

struct Sample {
  Content content;
  // Defaulted: when absent it stays 7, it is always written, and an explicit null is refused as
  // "invalid type: null, expected u32".
  std::uint32_t count = 7;
  // Three states: absent is left out when written, null is kept and written back as null, a number
  // is written as a double (1 becomes 1.0).
  Tri<double> temperature;
  // Absent and null both read as no value, and no value is still written as "note":null.
  std::optional<std::string> note;
  // An explicit null reads as no value, and no value is left out when written.
  std::optional<Loose> loose;
  // 18446744073709551616 does not fit an integer, so it is read as a double and refused as a
  // floating point.
  std::optional<std::uint64_t> seed;
  // 256 is past u8 and is refused as an invalid integer value.
  std::optional<std::uint8_t> small;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Sample";
  static constexpr auto record_fields() {
    return std::tuple{
        required("content", &Sample::content),
        defaulted("count", &Sample::count),
        three_state("temperature", &Sample::temperature),
        optional_or_null("note", &Sample::note),
        optional("loose", &Sample::loose),
        optional("seed", &Sample::seed),
        optional("small", &Sample::small),
    };
  }
};

// The fault text carries " at line L column C" whenever the reader has a position, so the expected
// strings below include it.
std::string fault(std::string_view text) {
  auto r = from_json<Sample>(text);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(RecordCodec, ReadingFaultsCarryTheirMessageAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Columns count from 1 and name the last character read when the fault was found. In
  // {"content":"a","count":-1} the -1 fills columns 24–25, so the fault names 25. A missing field
  // is named at the closing brace, and a duplicate at its name's closing quote. An empty text has
  // read nothing and names column 0. Numbers read as doubles are quoted in their double form, so
  // 1e2 shows as 100.0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[]", "invalid type: sequence, expected struct Sample at line 1 column 0"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct Sample at line 1 column 5"},
      {"{}", "missing field `content` at line 1 column 2"},
      {"{\n  \"count\": 1\n}", "missing field `content` at line 3 column 1"},
      {R"({"content":"a","content":"a"})", "duplicate field `content` at line 1 column 24"},
      {R"({"content":"a","note":null,"note":null})", "duplicate field `note` at line 1 column 33"},
      {R"({"content":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"content":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 26"},
      {R"({"content":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"content":"a","count":1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 26"},
      {R"({"content":"a","count":null})", "invalid type: null, expected u32 at line 1 column 27"},
      {R"({"content":"a","small":256})", "invalid value: integer `256`, expected u8 at line 1 column 26"},
      {R"({"content":"a","seed":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 42"},
      {R"({"content":"a","temperature":"hot"})",
       "invalid type: string \"hot\", expected f64 at line 1 column 34"},
      {R"({"content":"a","note":[1]})", "invalid type: sequence, expected a string at line 1 column 22"},
      {R"({"content":5})", "data did not match any variant of untagged enum Content at line 1 column 13"},
      {R"({"content":[{"type":"t"}] , "count":1})",
       "data did not match any variant of untagged enum Content at line 1 column 26"},
      {R"({"content":"a"} x)", "trailing characters at line 1 column 17"},
      {R"({"content":"a",})", "trailing comma at line 1 column 16"},
      {R"({"content":"a" "count":1})", "expected `,` or `}` at line 1 column 16"},
      {R"({"content" "a"})", "expected `:` at line 1 column 12"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({"content":"a)", "EOF while parsing a string at line 1 column 13"},
      {R"({"content":"a")", "EOF while parsing an object at line 1 column 14"},
      {R"({"content":"a","x":[1,])", "trailing comma at line 1 column 23"},
      {R"({"content":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 23"},
      {R"({"content":"a","x":tru})", "expected ident at line 1 column 23"},
      {R"({"content":"a","x":1e400})", "number out of range at line 1 column 24"},
      {R"({"content":"a","x":01})", "invalid number at line 1 column 21"},
      {R"({"content":"\q"})", "invalid escape at line 1 column 14"},
      {R"({"content":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"content":"\ud800x"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"content":"\ud800\n"})", "unexpected end of hex escape at line 1 column 20"},
      {"{\"content\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"content\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
      {R"({"content":"a","x":})", "expected value at line 1 column 20"},
  };
  // Streaming the text names the failing case in the test log.
  for (const Case& c : cases) EXPECT_EQ(fault(c.text), c.want) << c.text;
}

TEST(RecordCodec, NestingAllowsOneHundredTwentySevenLevels) {
  // The outer object is one level, so nested(n) adds n-1 arrays to reach n levels in all.
  auto nested = [](int levels) {
    std::string inner(levels - 1, '[');
    inner.append(levels - 1, ']');
    return R"({"content":"a","x":)" + inner + "}";
  };
  EXPECT_EQ(fault(nested(127)), "ok");
  // The prefix is 19 characters, so the 127th '[', the 128th level, sits at column 19 + 127 = 146.
  EXPECT_EQ(fault(nested(128)), "recursion limit exceeded at line 1 column 146");
}

TEST(RecordCodec, RoundTripWritesDeclarationOrderThenUnknownMembers) {
  // zeta repeats at the top level and b inside alpha; each keeps its first place and takes its
  // last value. Absent optional members are left out, and count takes its default.
  const auto r = from_json<Sample>(
      R"({"zeta":1,"note":"n","temperature":1,"content":"hi","alpha":{"b":1,"a":2,"b":3},"zeta":2.0,"big":1e2})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->count, 7U);  // defaulted
  EXPECT_EQ(
      to_json(*r),
      R"({"content":"hi","count":7,"temperature":1.0,"note":"n","zeta":2.0,"alpha":{"b":3,"a":2},"big":100.0})");
}

// Many unknown members are sized by counting ahead, also inside a long list
// counted ahead; known members among them, repeated unknown names, and a
// repeated known name still read as in a short record.
TEST(RecordCodec, ManyUnknownMembersReadAsWritten) {
  // 400 unknown members, enough to take the path that counts them ahead.
  std::string unknown;
  std::string expected_unknown;
  std::string expected_in_part;  // a Part has no `count`: it stays where it stands among the unknown
  for (int i = 0; i < 400; ++i) {
    unknown += ",\"u" + std::to_string(i) + "\":" + std::to_string(i);
    // Inserted after u300: a known member of Sample, then u5 again, which must move u5's value but
    // not its place.
    if (i == 300) unknown += R"(,"count":3,"u5":"five")";  // a known member, then a repeated unknown name
    const std::string member = ",\"u" + std::to_string(i) + "\":" + (i == 5 ? "\"five\"" : std::to_string(i));
    expected_unknown += member;
    // Part has no member named count, so for Part it is one more unknown member, kept after u300.
    expected_in_part += member + (i == 300 ? R"(,"count":3)" : "");
  }
  const auto r = from_json<Sample>(R"({"content":"hi")" + unknown + "}");
  ASSERT_TRUE(r) << r.error().to_string();
  // count takes its place among the declared members and note is written as null, while the
  // unknown members follow in their first-seen order.
  EXPECT_EQ(to_json(*r), R"({"content":"hi","count":3,"note":null)" + expected_unknown + "}");
  EXPECT_EQ(*r->unknown_fields.find("u399"), Value(399));
  // The second count is a duplicate of the one read at u300. The prefix {"content":"hi" is 15
  // characters and ,"count" is 8 more, so the fault names that name's closing quote at
  // unknown.size() + 23.
  EXPECT_EQ(fault(R"({"content":"hi")" + unknown + R"(,"count":4})"),
            "duplicate field `count` at line 1 column " + std::to_string(unknown.size() + 23));

  // 300 short parts come before the long one, so the unknown members are read inside a long list
  // that was itself counted ahead.
  std::string parts = "[";
  for (int i = 0; i < 300; ++i) parts += R"({"type":"t","text":"x"},)";
  parts += R"({"type":"t")" + unknown + R"(,"text":"y"}])";
  const auto list = from_json<Sample>(R"({"content":)" + parts + "}");
  ASSERT_TRUE(list) << list.error().to_string();
  // An array rules out the string arm, so content holds the second arm, a list of Part.
  const Part& last = std::get<1>(list->content).back();
  EXPECT_EQ(last.text, "y");
  EXPECT_EQ(to_json(last), R"({"type":"t","text":"y")" + expected_in_part + "}");
}

TEST(RecordCodec, AbsentNullAndValueStayApartByMemberClass) {
  const auto nulls = from_json<Sample>(R"({"content":"a","temperature":null,"note":null,"loose":null})");
  ASSERT_TRUE(nulls);
  // A three-state member keeps an explicit null apart from absence; note and loose cannot, and
  // read null as no value.
  EXPECT_TRUE(nulls->temperature.is_null());
  EXPECT_FALSE(nulls->note.has_value());
  EXPECT_FALSE(nulls->loose.has_value());
  // After the nulls are read, temperature writes its null back, note writes null as it always
  // does, and loose is left out.
  EXPECT_EQ(to_json(*nulls), R"({"content":"a","count":7,"temperature":null,"note":null})");

  const auto absent = from_json<Sample>(R"({"content":"a"})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->temperature.is_absent());
  EXPECT_EQ(to_json(*absent), R"({"content":"a","count":7,"note":null})");
}

TEST(RecordCodec, UnionArmsAreTriedInOrderOnTheValueAsWritten) {
  auto parts = from_json<Sample>(R"({"content":[{"type":"text","text":"x","extra":true}]})");
  ASSERT_TRUE(parts);
  // The string arm fails on an array, so the list-of-Part arm is taken, and the unknown "extra"
  // goes to that Part's unknown_fields.
  ASSERT_EQ(parts->content.index(), 1U);
  EXPECT_EQ(std::get<1>(parts->content)[0].unknown_fields.size(), 1U);

  // A repeated known member fails the record arm; the raw arm keeps the value
  // with the name at its first place and its last value.
  auto loose = from_json<Sample>(R"({"content":"a","loose":{"type":"t","text":"1","type":"u"}})");
  // The repeated "type" is a duplicate field for Part, so the first arm fails and the raw Value
  // arm is taken.
  ASSERT_TRUE(loose);
  ASSERT_EQ(loose->loose->index(), 1U);
  EXPECT_EQ(to_string(std::get<1>(*loose->loose)), R"({"type":"u","text":"1"})");

  auto part = from_json<Sample>(R"({"content":"a","loose":{"type":"t","text":"1"}})");
  ASSERT_TRUE(part);
  // A well-formed Part takes the first arm even though the Value arm would also accept it.
  EXPECT_EQ(part->loose->index(), 0U);
}

TEST(RecordCodec, UnknownFieldRepeatingAKnownNameIsWrittenTwiceInTextOnceInAValue) {
  FunctionObject f;
  f.name = "known";
  f.unknown_fields.insert("name", "unknown");
  f.unknown_fields.insert("extra", 1);
  // Text output writes the declared name, then each unknown member as it stands, so "name" appears
  // twice.
  EXPECT_EQ(to_json(f), R"({"name":"known","name":"unknown","extra":1})");
  // In a value tree the second insertion of "name" replaces the value at the first place, so only
  // "unknown" remains.
  EXPECT_EQ(to_string(to_value(f)), R"({"name":"unknown","extra":1})");
}

TEST(RecordCodec, ValueFormReadsLikeTextWithoutPositions) {
  const Value v = *parse(R"({"name":"f","parameters":{"type":"object"},"strict":null})");
  // Reading from a tree follows the same member rules: strict's explicit null is kept as null, and
  // writing back gives the same tree.
  const auto f = from_value<FunctionObject>(v);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->strict.is_null());
  EXPECT_EQ(to_value(*f), v);

  const auto bad = from_value<FunctionObject>(*parse(R"({"description":"d"})"));
  ASSERT_FALSE(bad);
  // Faults read from a tree have no text position, so the message has no " at line … column …".
  EXPECT_EQ(bad.error().to_string(), "missing field `name`");
  EXPECT_EQ(from_value<FunctionObject>(Value(3)).error().to_string(),
            "invalid type: integer `3`, expected struct FunctionObject");
}

TEST(RecordCodec, UsageWritesCountsThenPresentDetails) {
  const auto u =
      from_json<CompletionUsage>(R"({"prompt_tokens":30,"total_tokens":42,"completion_tokens":12,)"
                                 R"("prompt_tokens_details":{"cached_tokens":20,"audio_tokens":null},)"
                                 R"("completion_tokens_details":{"reasoning_tokens":5}})");
  ASSERT_TRUE(u) << u.error().to_string();
  // Output follows the record's declared order, not the input order, and the null audio_tokens
  // does not reappear.
  EXPECT_EQ(
      to_json(*u),
      R"({"completion_tokens":12,"prompt_tokens":30,"total_tokens":42,)"
      R"("completion_tokens_details":{"reasoning_tokens":5},"prompt_tokens_details":{"cached_tokens":20}})");
  EXPECT_EQ(from_json<CompletionUsage>(R"({"completion_tokens":1})").error().to_string(),
            "missing field `prompt_tokens` at line 1 column 23");
  EXPECT_EQ(from_json<CompletionUsage>(R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":1,)"
                                       R"("prompt_tokens_details":[]})")
                .error()
                .to_string(),
            "invalid type: sequence, expected struct PromptTokensDetails at line 1 column 82");
}

// Long arrays of records, and long arrays inside their elements.
struct Shelf {
  std::vector<Part> parts;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Shelf";
  static constexpr auto record_fields() { return std::tuple{required("parts", &Shelf::parts)}; }
};

struct Rack {
  std::vector<Shelf> shelves;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Rack";
  static constexpr auto record_fields() {
    // at_most caps the list at 400 elements; the 401st is refused with the fault text checked
    // below.
    return std::tuple{at_most(400, required("shelves", &Rack::shelves))};
  }
};

// `n` parts whose texts hold what a careless count would trip on: commas,
// brackets, braces and escaped quotes.
std::string parts_text(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    // The spaces around the commas keep a count that only looks for adjacent "," honest.
    if (i > 0) text += " , ";
    // The text holds commas, brackets, braces and an escaped quote, all of which must be skipped
    // as string content.
    text += R"({"type":"t","text":"a,[{\"b]}"})";
  }
  return text + "]";
}

std::string shelves_text(std::size_t shelves, std::size_t parts) {
  std::string text = R"({"shelves":[)";
  for (std::size_t i = 0; i < shelves; ++i) {
    if (i > 0) text += ',';
    text += R"({"parts":)" + parts_text(parts) + "}";
  }
  return text + "]}";
}

// A long array is given its final size once its length is known, so that it is
// never held twice while a growing buffer moves and keeps no room it does not
// use; a short one grows as it is read. Neither changes what is read.
TEST(RecordCodec, LongArraysTakeTheirFinalSizeOnce) {
  for (const std::size_t n : {std::size_t{300}, std::size_t{1000}}) {
    auto shelf = from_json<Shelf>(R"({"parts":)" + parts_text(n) + "}");
    ASSERT_TRUE(shelf) << shelf.error().to_string();
    EXPECT_EQ(shelf->parts.size(), n);
    // Capacity equal to size shows the vector was sized once to its final length rather than
    // grown.
    EXPECT_EQ(shelf->parts.capacity(), n);
    EXPECT_EQ(shelf->parts.back().text, "a,[{\"b]}");
  }
  // Long arrays inside the elements of a long one.
  auto rack = from_json<Rack>(shelves_text(300, 260));
  ASSERT_TRUE(rack) << rack.error().to_string();
  EXPECT_EQ(rack->shelves.capacity(), 300U);
  // Each inner list is also sized exactly, though it is read while the outer list is being
  // counted.
  for (const Shelf& shelf : rack->shelves) EXPECT_EQ(shelf.parts.capacity(), 260U);
  // The element past the limit is refused where it starts, however long the
  // array was counted to be.
  EXPECT_EQ(from_json<Rack>(shelves_text(401, 1)).error().to_string(),
            "`shelves` holds more than its limit of 400 elements at line 1 column " +
                std::to_string(shelves_text(400, 1).size()));

  // A fault past the count is the reader's own, placed after the element.
  std::string text = parts_text(299);
  // The closing bracket becomes a comma so that a 300th part, lacking text, can be appended.
  text.back() = ',';
  text = R"({"parts":)" + text + R"({"type":"t"}]})";
  EXPECT_EQ(from_json<Shelf>(text).error().to_string(),
            "missing field `text` at line 1 column " + std::to_string(text.size() - 2));
}

}  // namespace
}  // namespace corvane::json
