#include "json/kept_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
