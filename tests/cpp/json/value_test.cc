#include "json/value.h"

#include <gtest/gtest.h>

namespace corvane::json {
namespace {

std::vector<std::string> names(const Object& o) {
  std::vector<std::string> out;
  for (const Member& m : o) out.push_back(m.name);
  return out;
}

TEST(JsonObject, InsertReplacesInPlaceAndRemoveSwapsLastIntoGap) {
  Object o;
  o.insert("a", 1);
  o.insert("b", 2);
  o.insert("c", 3);
  o.insert("d", 4);
  o.insert("b", "two");
  EXPECT_EQ(names(o), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(*o.find("b"), Value("two"));

  EXPECT_EQ(o.remove("a"), Value(1));
  EXPECT_EQ(names(o), (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_EQ(o.remove("c"), Value(3));  // the last member leaves without moving anything
  EXPECT_EQ(names(o), (std::vector<std::string>{"d", "b"}));
  EXPECT_EQ(o.remove("zzz"), std::nullopt);
}

TEST(JsonValue, WholeNumbersTakeTheReaderForm) {
  EXPECT_TRUE(Value(5).is_u64());
  EXPECT_TRUE(Value(-5).is_i64());
  EXPECT_TRUE(Value(std::uint64_t{18446744073709551615U}).is_u64());
  EXPECT_TRUE(Value(1.0).is_double());
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(std::string("a\0b", 3)).as_string().size(), 3U);
}

}  // namespace
}  // namespace corvane::json
