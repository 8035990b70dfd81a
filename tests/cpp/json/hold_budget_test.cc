#include "json/hold_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "json/record.h"
#include "json/text_reader.h"

namespace corvane::json {
namespace {

// A listed element, in lists inside each of a list of records, as a reply's
// annotations are inside its choices.
struct Item {
  std::optional<std::string> a;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Item";
  static constexpr std::string_view listed_as = "items";
  static constexpr auto record_fields() { return std::tuple{optional("a", &Item::a)}; }
};

struct Holder {
  std::vector<Item> items;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Holder";
  static constexpr auto record_fields() { return std::tuple{at_most(100, required("items", &Holder::items))}; }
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

// A record that refuses an object without `b`, before a union's arm that
// keeps any value.
struct Strict {
  std::string b;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Strict";
  static constexpr auto record_fields() { return std::tuple{required("b", &Strict::b)}; }
};
using Loose = Union<"Loose", Strict, Value>;

constexpr HoldBudget::Limits kSmall{.listed = 3, .members = 2};
constexpr HoldBudget::Limits kLists{.listed = 3, .members = 100};

// `n` members of distinct names, each holding 0, with a comma before each.
std::string members(std::size_t n, std::string_view prefix = "m") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += ",\"" + std::string(prefix) + std::to_string(i) + "\":0";
  return out;
}

TEST(HoldBudget, ListedElementsCountTogetherAcrossTheBody) {
  const std::string three = R"({"holders":[{"items":[{},{}]},{"items":[{}]}]})";
  const std::string four = R"({"holders":[{"items":[{},{}]},{"items":[{},{}]}]})";
  ASSERT_TRUE(from_json<Top>(three, Nested::KeptText, kLists));

  const std::string want = "`items` takes the lists read past their limit of 3 elements in all";
  auto refused = from_json<Top>(four, Nested::KeptText, kLists);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, want);
  // Placed at the element past the limit, before it is read.
  ASSERT_TRUE(refused.error().position);
  EXPECT_EQ(refused.error().position->column, four.rfind("{}") + 1);

  // Read from a value, and from a value still held as text, the same count holds.
  {
    const Value tree = parse(four).value();
    HoldBudget budget(kLists);
    auto read = from_value<Top>(tree);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, want);
  }
  auto wrapped = from_json<Wrap>(R"({"inner":)" + four + "}", Nested::KeptText);
  ASSERT_TRUE(wrapped && wrapped->inner.if_kept_text());
  {
    HoldBudget budget(kLists);
    auto from_kept = from_value<Top>(wrapped->inner);
    ASSERT_FALSE(from_kept);
    EXPECT_EQ(from_kept.error().message, want);
  }

  // Without a budget each list keeps only its own limit.
  EXPECT_TRUE(from_json<Top>(four, Nested::KeptText));
  EXPECT_EQ(HoldBudget::current(), nullptr);
}

// A record's unknown members, an object read whole and a map's entries each
// count; the count runs across the body.
TEST(HoldBudget, MembersHeldApartCountTogether) {
  const auto body = [](std::size_t first, std::size_t second) {
    return R"({"holders":[{"items":[{"a":"x")" + members(first) + R"(}]},{"items":[{)" +
           members(second).substr(1) + "}]}]}";
  };
  {
    auto read = from_json<Top>(body(1, 1), Nested::KeptText, kSmall);
    ASSERT_TRUE(read) << read.error().to_string();
  }
  const std::string want = "the objects and arrays read hold more than their limit of 2 members and elements in all";
  const std::string over = body(1, 2);
  auto refused = from_json<Top>(over, Nested::KeptText, kSmall);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, want);
  ASSERT_TRUE(refused.error().position);
  // Placed after the name of the member past the limit, before its value is read.
  EXPECT_EQ(refused.error().position->column, over.rfind("\"m1\"") + 4);
  EXPECT_TRUE(from_json<Top>(over, Nested::KeptText));

  EXPECT_TRUE(from_json<Map<std::uint64_t>>(R"({"a":1,"b":2})", Nested::KeptText, kSmall));
  EXPECT_EQ(from_json<Map<std::uint64_t>>(R"({"a":1,"b":2,"c":3})", Nested::KeptText, kSmall).error().message, want);

  // An object read into a tree counts the same way.
  {
    HoldBudget budget(kSmall);
    const std::string object = "{" + members(3).substr(1) + "}";
    detail::TextReader r(object);
    Value tree;
    EXPECT_FALSE(r.parse_value(tree));
    EXPECT_EQ(r.error().message.substr(0, want.size()), want);
  }
  // One held as text and read into on first use cannot fail there: it is
  // left short and the budget tells its owner.
  auto kept = from_json<Value>(R"({"k":{)" + members(3).substr(1) + "}}", Nested::KeptText);
  ASSERT_TRUE(kept);
  {
    HoldBudget budget(kSmall);
    const Value& inner = *kept->as_object().find("k");
    static_cast<void>(inner.if_object());
    EXPECT_TRUE(budget.exceeded());
    EXPECT_EQ(budget.message(), want);
  }
}

// Strings and values in lists cost many times their text held: each counts.
TEST(HoldBudget, ElementsOfListsOfStringsAndValuesCount) {
  const std::string want = "the objects and arrays read hold more than their limit of 2 members and elements in all";
  EXPECT_TRUE(from_json<std::vector<std::string>>(R"(["",""])", Nested::KeptText, kSmall));
  auto strings = from_json<std::vector<std::string>>(R"(["","",""])", Nested::KeptText, kSmall);
  ASSERT_FALSE(strings);
  EXPECT_EQ(strings.error().message, want);
  ASSERT_TRUE(strings.error().position);
  EXPECT_EQ(strings.error().position->column, 8U);
  EXPECT_TRUE(from_json<std::vector<Value>>("[0,0]", Nested::KeptText, kSmall));
  EXPECT_EQ(from_json<std::vector<Value>>("[0,0,0]", Nested::KeptText, kSmall).error().message, want);
  // Numbers, held in a few bytes each, are not counted.
  EXPECT_TRUE(from_json<std::vector<std::uint8_t>>("[0,0,0,0]", Nested::KeptText, kSmall));
}

// A reading dropped for another (a union's next arm, a record refused for
// an object kept whole) leaves nothing counted: the same text is counted once.
TEST(HoldBudget, ADroppedReadingLeavesNothingCounted) {
  // Two members: counted by the record that refuses them, then by the value.
  auto read = from_json<std::vector<Loose>>(R"([{"x":0,"y":[{},{}]}])", Nested::KeptText, kSmall);
  ASSERT_TRUE(read) << read.error().to_string();
  {
    const Value tree = parse(R"([{"x":0,"y":0}])").value();
    HoldBudget budget(kSmall);
    auto read_value = from_value<std::vector<Loose>>(tree);
    ASSERT_TRUE(read_value) << read_value.error().to_string();
    EXPECT_FALSE(budget.exceeded());
  }
  // What a dropped arm read into a value held as text stays read into, and
  // stays counted: the array's two elements and each object's two members.
  auto kept = from_json<Wrap>(R"({"inner":[{"x":0,"y":0},{"x":0,"y":0}]})", Nested::KeptText);
  ASSERT_TRUE(kept && kept->inner.if_kept_text());
  {
    HoldBudget budget({.listed = 3, .members = 5});
    static_cast<void>(from_value<std::vector<Loose>>(kept->inner));
    EXPECT_TRUE(budget.exceeded());
  }
  // A list of listed elements counts once, inside a union's arm too.
  using Items = Union<"Items", std::string, std::vector<Item>>;
  EXPECT_TRUE(from_json<Items>("[{},{},{}]", Nested::KeptText, kSmall));
  EXPECT_EQ(from_json<Items>("[{},{},{},{}]", Nested::KeptText, kSmall).error().message,
            "`items` takes the lists read past their limit of 3 elements in all");
}

// A budget made inside another counts on its own, and the outer one counts
// again once it has gone.
TEST(HoldBudget, ABudgetMadeInsideAnotherCountsOnItsOwn) {
  EXPECT_EQ(HoldBudget::current(), nullptr);
  {
    HoldBudget outer(kSmall);
    EXPECT_TRUE(from_value<Map<std::uint64_t>>(parse(R"({"a":1})").value()));
    {
      HoldBudget inner(kSmall);
      EXPECT_EQ(HoldBudget::current(), &inner);
      EXPECT_TRUE(from_json<Map<std::uint64_t>>(R"({"b":1,"c":2})", Nested::KeptText));
      EXPECT_FALSE(from_json<Map<std::uint64_t>>(R"({"d":1})", Nested::KeptText));
      EXPECT_TRUE(inner.exceeded());
    }
    EXPECT_FALSE(outer.exceeded());
    EXPECT_EQ(HoldBudget::current(), &outer);
    EXPECT_FALSE(from_json<Map<std::uint64_t>>(R"({"e":1,"f":2})", Nested::KeptText));
    EXPECT_TRUE(outer.exceeded());
  }
  EXPECT_EQ(HoldBudget::current(), nullptr);
}

}  // namespace
}  // namespace corvane::json
