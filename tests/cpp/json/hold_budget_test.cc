#include "json/hold_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "json/record.h"
#include "json/text_reader.h"

namespace corvane::json {
namespace {

// A listed list inside each of a list of records, as a reply's annotations
// are inside its choices.
struct Item {
  std::optional<std::string> a;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Item";
  static constexpr auto record_fields() { return std::tuple{optional("a", &Item::a)}; }
};

struct Holder {
  std::vector<Item> items;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Holder";
  static constexpr auto record_fields() { return std::tuple{listed(100, required("items", &Holder::items))}; }
};

struct Top {
  std::vector<Holder> holders;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Top";
  static constexpr auto record_fields() { return std::tuple{required("holders", &Top::holders)}; }
};

// Any JSON value, held as its text when read from a reply.
struct Wrap {
  Value inner;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Wrap";
  static constexpr auto record_fields() { return std::tuple{required("inner", &Wrap::inner)}; }
};

constexpr HoldBudget::Limits kSmall{.listed = 3, .members = 2};

// `n` members of distinct names, each holding 0, with a comma before each.
std::string members(std::size_t n, std::string_view prefix = "m") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += ",\"" + std::string(prefix) + std::to_string(i) + "\":0";
  return out;
}

TEST(HoldBudget, ListedElementsCountTogetherAcrossTheBody) {
  const std::string three = R"({"holders":[{"items":[{},{}]},{"items":[{}]}]})";
  const std::string four = R"({"holders":[{"items":[{},{}]},{"items":[{},{}]}]})";
  ASSERT_TRUE(from_json<Top>(three, Nested::KeptText, kSmall));

  const std::string want = "`items` takes the lists read past their limit of 3 elements in all";
  auto refused = from_json<Top>(four, Nested::KeptText, kSmall);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, want);
  // Placed at the element past the limit, before it is read.
  ASSERT_TRUE(refused.error().position);
  EXPECT_EQ(refused.error().position->column, four.rfind("{}") + 1);

  // Read from a value, and from a value still held as text, the same count holds.
  {
    HoldBudget budget(kSmall);
    auto read = from_value<Top>(parse(four).value());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, want);
  }
  auto wrapped = from_json<Wrap>(R"({"inner":)" + four + "}", Nested::KeptText);
  ASSERT_TRUE(wrapped && wrapped->inner.if_kept_text());
  {
    HoldBudget budget(kSmall);
    auto from_kept = from_value<Top>(wrapped->inner);
    ASSERT_FALSE(from_kept);
    EXPECT_EQ(from_kept.error().message, want);
  }

  // Without a budget each list keeps only its own limit.
  EXPECT_TRUE(from_json<Top>(four, Nested::KeptText));
  EXPECT_EQ(HoldBudget::current(), nullptr);
}

// A record's unknown members and an object read whole count past the first 16
// of each; the count runs across the body.
TEST(HoldBudget, MembersPastTheFirstOfEachObjectCountTogether) {
  const auto body = [](std::size_t first, std::size_t second) {
    return R"({"holders":[{"items":[{"a":"x")" + members(first) + R"(}]},{"items":[{)" +
           members(second).substr(1) + "}]}]}";
  };
  // The first item holds 17 unknown members, the second 17: one counted each.
  {
    auto read = from_json<Top>(body(17, 17), Nested::KeptText, kSmall);
    ASSERT_TRUE(read) << read.error().to_string();
  }
  const std::string want = "the objects read hold more than their limit of 2 members past the first 16 of each";
  const std::string over = body(17, 18);
  auto refused = from_json<Top>(over, Nested::KeptText, kSmall);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, want);
  ASSERT_TRUE(refused.error().position);
  // Placed after the name of the member past the limit, before its value is read.
  EXPECT_EQ(refused.error().position->column, over.find("\"m17\"") + 5);
  EXPECT_TRUE(from_json<Top>(over, Nested::KeptText));

  // An object read into a tree counts the same way.
  {
    HoldBudget budget(kSmall);
    const std::string object = "{" + members(19).substr(1) + "}";
    detail::TextReader r(object);
    Value tree;
    EXPECT_FALSE(r.parse_value(tree));
    EXPECT_EQ(r.error().message.substr(0, want.size()), want);
  }
  // One held as text and read into on first use cannot fail there: it is
  // left short and the budget tells its owner.
  auto kept = from_json<Value>(R"({"k":{)" + members(19).substr(1) + "}}", Nested::KeptText);
  ASSERT_TRUE(kept);
  {
    HoldBudget budget(kSmall);
    const Value& inner = *kept->as_object().find("k");
    static_cast<void>(inner.if_object());
    EXPECT_TRUE(budget.exceeded());
    EXPECT_EQ(budget.message(), want);
  }
}

TEST(HoldBudget, ABudgetIsInstalledForItsScopeAndRestoresTheOuterOne) {
  EXPECT_EQ(HoldBudget::current(), nullptr);
  {
    HoldBudget outer(kSmall);
    {
      HoldBudget inner(kSmall);
      EXPECT_EQ(HoldBudget::current(), &inner);
    }
    EXPECT_EQ(HoldBudget::current(), &outer);
  }
  EXPECT_EQ(HoldBudget::current(), nullptr);
}

}  // namespace
}  // namespace corvane::json
