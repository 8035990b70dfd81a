#include "json/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>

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

using Model = std::vector<std::pair<std::string, int>>;

// The plain rule objects follow: a name already present takes the value where
// it stands, a new one goes at the end.
void model_insert(Model& model, const std::string& name, int value) {
  const auto at = std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.first == name; });
  if (at == model.end()) {
    model.emplace_back(name, value);
  } else {
    at->second = value;
  }
}

// The object holds exactly the model, in order, and its lookups, inserts and
// removals still agree with it.
void expect_object_is(Object& o, Model model, const std::vector<std::string>& probes) {
  ASSERT_EQ(o.size(), model.size());
  for (std::size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(o[i].name, model[i].first) << i;
    ASSERT_EQ(o[i].value, Value(model[i].second)) << i;
  }
  for (const std::string& name : probes) {
    const auto m = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == name; });
    const Value* found = o.find(name);
    ASSERT_EQ(found == nullptr, m == model.end()) << name;
    if (found) {
      ASSERT_EQ(*found, Value(m->second)) << name;
    }
  }
  for (const std::string& name : probes) {
    const auto m = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == name; });
    if (m == model.end()) {
      o.insert(name, -1);
      model.emplace_back(name, -1);
    } else {
      ASSERT_EQ(o.remove(name), Value(m->second)) << name;
      *m = model.back();
      model.pop_back();
    }
  }
  ASSERT_EQ(o.size(), model.size());
  for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(o[i].name, model[i].first) << i;
}

// Appending an object is inserting its members one by one, whatever the two
// sizes (a short head before a long tail reuses the tail's index), with or
// without names in both, and room reserved ahead changes nothing either.
TEST(JsonObject, AppendAndReserveKeepTheSameOrderRules) {
  struct Case {
    int head;
    int tail;
    int shared;  // tail names that are head names too
    std::size_t reserved;
  };
  const Case cases[] = {
      {0, 300, 0, 0}, {3, 300, 0, 0},  {3, 300, 2, 0},   {20, 300, 0, 0},  {20, 300, 5, 0}, {40, 17, 0, 0},
      {40, 17, 3, 0}, {5, 5, 1, 0},    {300, 0, 0, 0},   {16, 1, 0, 0},    {3, 300, 0, 400}, {0, 40, 0, 100},
      {20, 40, 2, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + " + " + std::to_string(c.tail) + ", shared " +
                 std::to_string(c.shared) + ", reserved " + std::to_string(c.reserved));
    Model model;
    Object head;
    head.reserve(c.reserved);
    for (int i = 0; i < c.head; ++i) {
      head.insert("h" + std::to_string(i), i);
      model_insert(model, "h" + std::to_string(i), i);
    }
    Object tail;
    std::vector<std::string> tail_names;
    for (int i = 0; i < c.shared; ++i) tail_names.push_back("h" + std::to_string(c.head - 1 - 2 * i));
    for (int i = c.shared; i < c.tail; ++i) tail_names.push_back("t" + std::to_string(i));
    std::shuffle(tail_names.begin(), tail_names.end(), std::mt19937(static_cast<unsigned>(c.tail)));
    for (std::size_t i = 0; i < tail_names.size(); ++i) {
      tail.push_back_new(tail_names[i], 1000 + static_cast<int>(i));
      model_insert(model, tail_names[i], 1000 + static_cast<int>(i));
    }

    std::vector<std::string> probes = {"absent", "t299", "h0"};
    for (int i = 0; i < c.head + c.tail; i += 7) {
      probes.push_back((i < c.head ? "h" : "t") + std::to_string(i));
    }
    // Appending a copy leaves the tail as it was.
    Object copied = head;
    const Object tail_before = tail;
    copied.append(std::as_const(tail));
    EXPECT_EQ(tail, tail_before);
    expect_object_is(copied, model, probes);

    head.append(std::move(tail));
    EXPECT_TRUE(tail.empty());
    expect_object_is(head, model, probes);
  }
}

// Taking members out at positions keeps the others in their order, with or
// without an index, and lookups, inserts and removals agree afterwards.
TEST(JsonObject, ErasingAtPositionsKeepsTheOthersInOrder) {
  struct Case {
    int size;
    std::vector<std::size_t> positions;
  };
  const Case cases[] = {
      {5, {0}},   {5, {1, 2, 4}},     {17, {0, 16}},      {17, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {300, {}},  {300, {0, 1, 2}},   {300, {299}},       {300, {5, 77, 78, 150, 298}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " members, " + std::to_string(c.positions.size()) + " erased");
    Object o;
    Model model;
    for (int i = 0; i < c.size; ++i) {
      o.push_back_new("n" + std::to_string(i), i);
      if (!std::binary_search(c.positions.begin(), c.positions.end(), static_cast<std::size_t>(i))) {
        model.emplace_back("n" + std::to_string(i), i);
      }
    }
    o.erase_at(c.positions);
    std::vector<std::string> probes = {"absent"};
    for (int i = 0; i < c.size; i += 3) probes.push_back("n" + std::to_string(i));
    for (const std::size_t p : c.positions) probes.push_back("n" + std::to_string(p));
    expect_object_is(o, model, probes);
  }
}

// A long object handed its own index takes it as is.
TEST(JsonObject, TakesTheIndexItsMembersWereGivenWith) {
  Object source;
  Model model;
  for (int i = 0; i < 100; ++i) {
    source.push_back_new("n" + std::to_string(i), i);
    model.emplace_back("n" + std::to_string(i), i);
  }
  std::vector<Member> members(source.begin(), source.end());
  Object o(std::move(members), *source.name_index());
  expect_object_is(o, model, {"n0", "n57", "n99", "n100", "x"});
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
