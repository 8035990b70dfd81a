#include "json/kept_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/text_reader.h"
#include "json/writer.h"

namespace corvane::json {
namespace {

// A record that keeps whatever it does not know, and one member of any value.
struct Holder {
  std::string id;
  std::optional<Value> any;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Holder";
  static constexpr auto record_fields() {
    return std::tuple{required("id", &Holder::id), optional("any", &Holder::any)};
  }
  friend bool operator==(const Holder&, const Holder&) = default;
};

// Values whose text and tree differ most: number forms, escapes, surrogate
// pairs, empties, white space, and names repeated at every depth (small
// objects and objects past the size searched member by member).
const std::vector<std::string>& tricky_values() {
  static const std::vector<std::string> kValues = [] {
    std::vector<std::string> values = {
        R"([1.0, 1, -1, -0, -0.0, 0, 1e2, 1E+2, 1e-2, 0.5e1, 1e-400, -1e-400])",
        R"([18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809])",
        R"([123456789012345678901234567890, 1.7976931348623157e308, 5e-324, 1e16, 1e15, 0.00001, 0.000001])",
        R"(["\u0000\u001f\b\f\n\r\t\"\\\/", "\u00e9\u20ac", "\ud83d\ude00", "é€😀", "\u007f", "a\u0041"])",
        R"({ "a" : [ ] , "b" : { } , "c" : [ [ ] , { } , [ [ { } ] ] ] , "d":"" })",
        "\t[\n1\r,\n{\"a\"\n:\n2}\n]  ",
        R"({"a":1,"b":2,"a":3})",
        R"({"a":[0],"b":2,"a":[1,2,3,{"x":1,"x":{"y":1,"y":2}}],"c":{"a":1},"b":null})",
        R"({"\u0061":1,"a":2,"b\n":3,"b\u000a":4})",
        R"([{"k":1,"k":2},{"k":[{"k":3,"k":4}],"k":5}])",
        R"({"a":"short","a":"a much longer value than the one it replaces, written in its place"})",
    };
    // Past the objects searched member by member: repeats early, late and
    // of the last member.
    std::string many = "{";
    for (int i = 0; i < 40; ++i) many += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    many += R"("m3":[3,3],"m39":"last","m0":{"m0":0,"m0":1},"m20":20})";
    values.push_back(many);
    // As deep as a member of a member may nest (the holder and its list
    // take two levels).
    std::string deep;
    for (int i = 0; i < kMaxDepth - 2; ++i) deep += i % 2 ? "{\"a\":" : "[";
    deep += '0';
    for (int i = kMaxDepth - 3; i >= 0; --i) deep += i % 2 ? "}" : "]";
    values.push_back(deep);
    return values;
  }();
  return kValues;
}

// How a holder of `value` as an unknown member and as its `any` member reads
// in each form: the record written back, or the fault with its position.
std::string outcome(std::string_view text, Nested nested) {
  auto held = from_json<Holder>(text, nested);
  return held ? to_json(*held) : "refused: " + held.error().to_string();
}

std::string holder_text(std::string_view value) {
  return R"({"id":"h","x":)" + std::string(value) + R"(,"any":)" + std::string(value) + R"(,"y":[)" +
         std::string(value) + "]}";
}

TEST(KeptText, WritesWhatTheTreeItReadsAsWrites) {
  for (const std::string& text : tricky_values()) {
    SCOPED_TRACE(text);
    const auto tree = parse(text);
    ASSERT_TRUE(tree) << tree.error().to_string();
    std::string kept;
    write_kept_text(text, kept);
    EXPECT_EQ(kept, to_string(*tree));
  }
}

TEST(KeptText, ReadingKeptMembersGivesTheTreeFormsRecordAndFaults) {
  for (const std::string& value : tricky_values()) {
    SCOPED_TRACE(value);
    const std::string text = holder_text(value);
    auto kept = from_json<Holder>(text, Nested::KeptText);
    auto trees = from_json<Holder>(text);
    ASSERT_TRUE(kept && trees);
    EXPECT_NE(kept->unknown_fields.find("x")->if_kept_text(), nullptr);
    EXPECT_EQ(to_json(*kept), to_json(*trees));
    EXPECT_EQ(to_string(to_value(*kept)), to_string(to_value(*trees)));
    // Compared as trees: looking inside reads the text, one level at a time.
    EXPECT_EQ(*kept, *trees);
    EXPECT_EQ(kept->unknown_fields.find("x")->if_kept_text(), nullptr);
    // Every prefix fails alike, at the same place.
    for (std::size_t n = 0; n < text.size(); ++n) {
      ASSERT_EQ(outcome(text.substr(0, n), Nested::KeptText), outcome(text.substr(0, n), Nested::Trees))
          << "prefix " << n;
    }
  }
}

TEST(KeptText, FaultsInsideKeptMembersAreTheTreeReadersFaults) {
  const char* const faults[] = {
      "[1,]",       "[1 2]",  "{\"a\" 1}", "{\"a\":1,}", "[01]",     "[1e400]", "[\"\\ud800\"]", "[\"\\x\"]",
      "[\"\x01\"]", "[tru]",  "{1:2}",     "[-]",        "[1.]",     "[\"\xff\"]", "[1e]",  "{\"a\":[}",
  };
  for (const char* value : faults) {
    SCOPED_TRACE(value);
    const std::string text = holder_text(value);
    EXPECT_EQ(outcome(text, Nested::KeptText), outcome(text, Nested::Trees));
    EXPECT_NE(outcome(text, Nested::KeptText).find("refused"), std::string::npos);
  }
  std::string too_deep = R"({"id":"h","x":)" + std::string(kMaxDepth, '[') +
                         std::string(kMaxDepth, ']') + "}";
  EXPECT_EQ(outcome(too_deep, Nested::KeptText), outcome(too_deep, Nested::Trees));
  EXPECT_NE(outcome(too_deep, Nested::KeptText).find("recursion limit exceeded"), std::string::npos);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The public JSONTestSuite's texts, accepted or not, held as a member.
TEST(KeptText, JsonTestSuiteReadsAndWritesAsTrees) {
  const std::filesystem::path suite = CORVANE_SOURCE_DIR "/tests/fixtures/JSONTestSuite";
  std::size_t files = 0;
  for (const char* dir : {"test_parsing", "test_transform"}) {
    for (const auto& entry : std::filesystem::directory_iterator(suite / dir)) {
      const std::string value = read_file(entry.path());
      SCOPED_TRACE(entry.path().filename().string());
      const std::string text = holder_text(value);
      EXPECT_EQ(outcome(text, Nested::KeptText), outcome(text, Nested::Trees));
      if (const auto tree = parse(value)) {
        std::string kept;
        write_kept_text(value, kept);
        EXPECT_EQ(kept, to_string(*tree));
      }
      ++files;
    }
  }
  EXPECT_GT(files, 300u);
}

// Written after other text, as inside a reply, which stays as it was.
void expect_written_as_tree(const std::string& text) {
  const auto tree = parse(text);
  ASSERT_TRUE(tree) << tree.error().to_string();
  std::string kept = "prefix";
  write_kept_text(text, kept);
  EXPECT_EQ(kept, "prefix" + to_string(*tree));
}

// `levels` objects nested in one another: each level is `open`, the next
// level, then `close`; the innermost holds `innermost`.
std::string nested(int levels, std::string_view open, std::string_view innermost, std::string_view close) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += innermost;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

// Objects that repeat names inside one another, inside the values they keep
// and the values they drop, and the text around them that repeats none.
TEST(KeptText, NestedRepeatsWriteAsTheTree) {
  std::vector<std::string> texts = {
      // At several levels, each kept value holding repeats of its own.
      R"({"a":{"b":1,"c":{"d":1,"d":2},"b":2},"e":[1],"a":{"b":3,"b":{"x":1,"x":2},"c":0}})",
      // The last value is itself an object with repeats, found after the
      // members that stay between.
      R"({"k":{"a":1},"m":{"n":[{"p":1,"p":2}]},"k":{"a":2,"b":3,"a":{"c":1,"c":2}},"z":{"y":0,"y":1}})",
      // Dropped occurrences hold objects with repeats, never written.
      R"({"k":{"a":[{"a":1,"a":2}],"a":{"z":1,"z":{"q":0,"q":1}}},"j":0,"k":2,"j":{"r":1,"r":[2]}})",
      // In arrays of objects; a name repeated three times, the middle value
      // with repeats dropped.
      R"([{"a":1,"a":2},{"b":1},)"
      R"({"a":{"a":1,"a":2},"b":0,"a":[{"c":1,"c":2},{"c":3}],"a":{"d":{"e":1,"e":2}}}])",
      R"([[{"x":0,"x":1}],[[{"y":{"z":1,"z":2},"y":{"z":3,"z":4}}]],{"w":[{"v":0,"v":1}]}])",
      // Kept values written out of their text order, one holding repeats,
      // then more objects that repeat names.
      R"({"o":[{"a":0,"b":0,"a":{"x":{"y":0,"y":1},"x":2}},{"c":0,"c":{"d":0,"d":1}}]})",
      R"({"o":[{"a":{"x":{"y":0,"y":1},"x":2},"a":0},{"c":0,"c":[{"d":0,"d":1}]}]})",
      // Objects that repeat nothing holding ones that do, before and after a
      // repeat in the object around them.
      R"({"o":{"p":{"q":1,"q":2}},"o2":{"p":{"q":3}},"o":{"p":{"q":4,"r":5,"q":6}},"t":{"u":{"v":7,"v":8}}})",
      // Escapes, white space and every kind of value in the text read before
      // writing: names equal once decoded, quotes and backslashes in strings.
      R"( { "k" : 0 , "k" : 1 , "in" : { "\u0062" : "a\"b\\" ,)"
      R"( "b" : [ -1.5e+10 , true , false , null , "\\" ] ,)"
      R"( "\\" : 1 , "\u005c" : { "\"" : 2 , "\u0022" : 3E-2 } } } )",
  };
  // Past the objects searched member by member, in text read beforehand:
  // a repeat early and one of an escaped name, an object inside each.
  std::string many = R"({"first":0,"first":1,"many":{)";
  for (int i = 0; i < 40; ++i) {
    many += "\"m" + std::to_string(i) + R"(":{"i":)" + std::to_string(i) + R"(,"i":0},)";
  }
  many += R"("\u006d7":{"s":1,"s":2},"m39":"last","m0":{"m0":0,"m0":1},"m20":20}})";
  texts.push_back(many);
  // Deep: around the next level, with the next level as the last value, and
  // dropping the next level for a later value.
  texts.push_back(nested(100, R"({"k":0,"b":[1,{"c":1,"c":2}],"next":)", "0", R"(,"k":1})"));
  texts.push_back(nested(100, R"({"next":0,"b":{"c":1,"c":2},"next":)", "{}", "}"));
  texts.push_back(
      nested(100, R"({"next":)", R"({"c":1,"c":2})", R"(,"b":{"c":3,"c":4},"next":{"d":0,"d":[]}})"));
  texts.push_back(nested(60, R"([{"a":{"x":1,"x":2},"a":)", "[]", "}]"));
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    expect_written_as_tree(text);
  }
}

// Values made at random of few names, so that most objects repeat some and
// objects that do nest in ones that do and ones that do not.
std::string random_value(std::mt19937& random, int depth) {
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  const auto space = [&] { return std::string(pick(4) == 0 ? " " : ""); };
  const unsigned kind = depth >= 6 ? 2 + pick(2) : pick(4);
  std::string out;
  if (kind == 0) {
    out += '{';
    for (unsigned i = 0, n = pick(6); i < n; ++i) {
      if (i > 0) out += ',';
      static const char* const kNames[] = {R"("a")", R"("b")", R"("\u0061")", R"("c\"")", R"("")"};
      out += space() + std::string(kNames[pick(5)]) + space() + ':' + random_value(random, depth + 1);
    }
    out += space() + "}";
  } else if (kind == 1) {
    out += '[';
    for (unsigned i = 0, n = pick(4); i < n; ++i) out += (i > 0 ? "," : "") + random_value(random, depth + 1);
    out += space() + "]";
  } else if (kind == 2) {
    out = std::to_string(pick(3)) + (pick(2) ? ".5e1" : "");
  } else {
    out = pick(2) ? R"("s\\")" : "null";
  }
  return space() + out;
}

TEST(KeptText, RandomRepeatsWriteAsTheTree) {
  std::mt19937 random(20240611);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    do {
      text = random_value(random, 0);
    } while (text.find('{') == std::string::npos);
    SCOPED_TRACE(text);
    expect_written_as_tree(text);
    if (HasFailure()) return;
  }
}

TEST(KeptText, AValueReadIntoKeepsItsOwnArraysAndObjectsAsText) {
  auto held = from_json<Holder>(R"({"id":"h","x":{"a":[1, 2],"b":{"c":3},"d":4}})", Nested::KeptText);
  ASSERT_TRUE(held);
  const Value& x = *held->unknown_fields.find("x");
  EXPECT_EQ(x.kind(), Value::Kind::Object);
  ASSERT_NE(x.if_kept_text(), nullptr);
  const Object& members = x.as_object();  // read one level
  EXPECT_EQ(x.if_kept_text(), nullptr);
  EXPECT_EQ(*members.find("a")->if_kept_text(), "[1, 2]");
  EXPECT_EQ(members.find("a")->kind(), Value::Kind::Array);
  EXPECT_EQ(members.find("d")->as_u64(), 4u);
  EXPECT_EQ(to_string(x), R"({"a":[1,2],"b":{"c":3},"d":4})");
  // The default form builds trees throughout.
  auto trees = from_json<Holder>(R"({"id":"h","x":[[1]]})");
  EXPECT_EQ(trees->unknown_fields.find("x")->if_kept_text(), nullptr);
}

}  // namespace
}  // namespace corvane::json
