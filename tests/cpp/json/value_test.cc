#include "json/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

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

// Past a few members lookups go through a name index; order, in-place
// replacement and swap-removal must stay exactly those of the plain sequence.
// A long random run of inserts and removals over a pool of names, checked
// against a list that does the same by linear search.
TEST(JsonObject, LargeObjectsKeepTheSameOrderRules) {
  std::mt19937 random(7);
  std::vector<std::pair<std::string, int>> model;
  Object o;
  for (int step = 0; step < 20000; ++step) {
    const std::string name = "n" + std::to_string(random() % 300);
    const auto in_model = std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.first == name; });
    if (random() % 3 == 0) {
      std::optional<Value> taken = o.remove(name);
      if (in_model == model.end()) {
        ASSERT_EQ(taken, std::nullopt) << step;
      } else {
        ASSERT_EQ(taken, Value(in_model->second)) << step;
        *in_model = model.back();
        model.pop_back();
      }
    } else {
      o.insert(name, step);
      if (in_model == model.end()) {
        model.emplace_back(name, step);
      } else {
        in_model->second = step;
      }
    }
    if (step % 997 == 0 || step == 19999) {
      ASSERT_EQ(o.size(), model.size()) << step;
      for (std::size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(o[i].name, model[i].first) << step;
        ASSERT_EQ(o[i].value, Value(model[i].second)) << step;
      }
      for (int k = 0; k < 300; ++k) {
        const std::string probe = "n" + std::to_string(k);
        const auto m = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == probe; });
        const Value* found = o.find(probe);
        ASSERT_EQ(found == nullptr, m == model.end()) << probe;
        if (found) {
          ASSERT_EQ(*found, Value(m->second));
        }
      }
    }
  }
  // Copies and clearing keep lookups right.
  Object copy = o;
  EXPECT_EQ(copy, o);
  copy.insert("fresh", 1);
  EXPECT_EQ(*copy.find("fresh"), Value(1));
  EXPECT_EQ(o.find("fresh"), nullptr);
  copy.clear();
  EXPECT_EQ(copy.find(model.front().first), nullptr);
  EXPECT_NE(o.find(model.front().first), nullptr);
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
