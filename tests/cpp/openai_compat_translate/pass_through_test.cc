/*
 * Checks KeptMembers, which gathers a provider's kept members from Extras exactly as
 * gateway::openai_extras does and then hands them out one at a time. The test replays the same
 * removals on a plain json::Object and compares the two after each step. The lenient take helpers
 * read a member into a typed value, or yield nothing when it does not fit. The member is removed
 * either way, which is why the second test ends with an empty rest.
 */
#include "gateway/openai_compat/api/chat_completions/pass_through.h"

#include <gtest/gtest.h>

#include "openai_compat_translate/translate_fixtures.h"

namespace corvane::openai {
namespace {

using namespace fixtures;

TEST(KeptMembers, GathersLikeOpenAiExtrasAndTakesLikeAnObject) {
  const gateway::Extras extras = {{"openai_compat", value_of(R"({"a":1,"b":2,"c":3,"d":4})")},
                                  {"deepseek", value_of(R"({"b":20,"e":5})")}};
  KeptMembers kept(extras, "deepseek");
  json::Object same = gateway::openai_extras(extras, "deepseek");
  EXPECT_EQ(kept.rest(), same);

  // Every take moves the last member into the freed place, as removal from a
  // JSON object does.
  for (const char* name : {"b", "zz", "a"}) {
    const json::Value* taken = kept.take(name);
    const std::optional<json::Value> removed = same.remove(name);
    ASSERT_EQ(taken != nullptr, removed.has_value()) << name;
    if (taken) {
      EXPECT_EQ(*taken, *removed) << name;
    }
    EXPECT_EQ(kept.rest(), same) << name;
  }
  // Starting from [a,b,c,d,e], taking b puts e in b's slot, zz takes nothing, and taking a puts d
  // in a's slot, giving [d,e,c].
  EXPECT_EQ(json::to_string(json::Value(kept.rest())), R"({"d":4,"e":5,"c":3})");

  kept.push_back("own", "x");
  EXPECT_TRUE(kept.contains("own"));
  // push_back makes [d,e,c,own], so taking d moves own to the front.
  ASSERT_NE(kept.take("d"), nullptr);
  EXPECT_EQ(json::to_string(json::Value(kept.rest())), R"({"own":"x","e":5,"c":3})");
  EXPECT_EQ(*kept.take("own"), json::Value("x"));

  // "anthropic" never lays an entry of its own; entries that are not objects take no part.
  const gateway::Extras odd = {{"openai_compat", value_of("[1]")}, {"anthropic", value_of(R"({"z":1})")}};
  EXPECT_TRUE(KeptMembers(odd, "anthropic").rest().empty());
}

TEST(KeptMembers, LenientTakes) {
  const gateway::Extras extras = kept_extras(
      R"({"s":"t","n":null,"i":4294967301,"neg":-1,"num":2,"bad":"2","list":["a"],"obj":{"include_usage":true}})");
  KeptMembers kept(extras, "openai");
  EXPECT_EQ(take_string(kept, "s"), "t");
  EXPECT_EQ(take_string(kept, "num"), std::nullopt);
  EXPECT_TRUE(take_nullable_string(kept, "n").is_null());
  EXPECT_EQ(take_index(kept, "i"), 5U);  // a position number keeps its low 32 bits
  EXPECT_EQ(take_index(kept, "neg"), std::nullopt);
  EXPECT_EQ(take_number(kept, "bad"), gateway::TakenNumber{});
  EXPECT_EQ(take_as<std::vector<std::string>>(kept, "list"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(take_nullable_as<ChatCompletionStreamOptions>(kept, "obj").has_value());
  EXPECT_TRUE(kept.rest().empty());
  // saturate_u32 clamps where take_index wraps: 2^40 becomes 4294967295, while 4294967301 (2^32 +
  // 5) above became 5.
  EXPECT_EQ(saturate_u32(std::uint64_t{1} << 40), 4294967295U);
  EXPECT_EQ(saturate_u32(7), 7U);
}

}  // namespace
}  // namespace corvane::openai
