#include "gateway/pass_through.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/openai_compat/api/chat_completions/logprobs.h"
#include "gateway/openai_compat/api/chat_completions/moderation.h"
#include "openai_compat_translate/translate_fixtures.h"

namespace corvane::gateway {
namespace {

using openai::fixtures::object_of;
using openai::fixtures::value_of;

TEST(KeptMembers, GathersLikeDialectExtrasAndTakesLikeAnObject) {
  for (const std::string_view dialect : {OPENAI_COMPAT, ANTHROPIC}) {
    const Extras extras = {{std::string(dialect), value_of(R"({"a":1,"b":2,"c":3,"d":4})")},
                           {"deepseek", value_of(R"({"b":20,"e":5})")},
                           {"other", value_of(R"({"zz":0})")}};
    KeptMembers kept(extras, dialect, "deepseek");
    json::Object same = dialect_extras(extras, dialect, "deepseek");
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
    EXPECT_EQ(json::to_string(json::Value(kept.rest())), R"({"d":4,"e":5,"c":3})");

    kept.push_back("own", "x");
    EXPECT_TRUE(kept.contains("own"));
    ASSERT_NE(kept.take("d"), nullptr);
    EXPECT_EQ(json::to_string(json::Value(kept.rest())), R"({"own":"x","e":5,"c":3})");
    EXPECT_EQ(*kept.take("own"), json::Value("x"));
  }
}

// Takes each of `names` from `kept` and removes it from `same`: both must
// find the same members and give the same values.
void take_alike(KeptMembers& kept, json::Object& same, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kept.contains(name), same.contains(name));
    const json::Value* taken = kept.take(name);
    const std::optional<json::Value> removed = same.remove(name);
    ASSERT_EQ(taken != nullptr, removed.has_value());
    if (taken) {
      EXPECT_EQ(*taken, *removed);
    }
  }
}

// A consuming gathering hands out the same members in the same order, moving
// them out of the Extras; an ordinary one copies and leaves the Extras whole.
// Past a few members the names are looked up through an index; gathering,
// taking and appending must still give exactly what a JSON object gives:
// repeated names in their first place with the later value, and each take
// moving the last member into the freed place.
TEST(KeptMembers, ManyMembersGatherAndTakeLikeAnObject) {
  json::Object dialect;
  json::Object provider;
  for (int i = 0; i < 300; ++i) dialect.push_back_new("k" + std::to_string(i), i);
  for (int i = 0; i < 300; i += 7) provider.push_back_new("k" + std::to_string(i), -i);  // repeated names
  for (int i = 0; i < 40; ++i) provider.push_back_new("p" + std::to_string(i), i);
  const Extras extras = {{std::string(OPENAI_COMPAT), json::Value(std::move(dialect))},
                         {"deepseek", json::Value(std::move(provider))}};
  KeptMembers kept(extras, OPENAI_COMPAT, "deepseek");
  json::Object same = dialect_extras(extras, OPENAI_COMPAT, "deepseek");
  ASSERT_EQ(same.size(), 340U);
  EXPECT_EQ(*same.find("k14"), json::Value(-14));
  EXPECT_EQ(kept.rest(), same);

  // Takes from the front, the middle and the end, absent names, and enough of
  // them to shrink the level far below where the index starts, then grow it again.
  std::vector<std::string> names = {"k0", "p39", "k150", "nope", "k299", "k14", "k0"};
  for (int j = 0; j < 340; ++j) {
    const int i = j * 37 % 340;  // every member once, in a scattered order
    if (i == 4 || i == 10 || i == 200 || i == 305) continue;
    names.push_back(i < 300 ? "k" + std::to_string(i) : "p" + std::to_string(i - 300));
  }
  ASSERT_NO_FATAL_FAILURE(take_alike(kept, same, names));
  EXPECT_EQ(kept.rest(), same);
  ASSERT_LT(same.size(), json::Object::kLinearUpTo);
  for (int i = 0; i < 30; ++i) {
    kept.push_back("own" + std::to_string(i), i);
    same.push_back_new("own" + std::to_string(i), i);
  }
  for (const char* name : {"own3", "own29", "k4", "own0"}) {
    ASSERT_NE(kept.take(name), nullptr) << name;
    same.remove(name);
  }
  EXPECT_TRUE(kept.contains("own17"));
  EXPECT_FALSE(kept.contains("own3"));
  EXPECT_EQ(kept.rest(), same);
}

// Many members laid from one object: an ordinary gathering reuses that
// object's index, a consuming one takes the object over whole; both take,
// append and leave exactly what the object itself would.
TEST(KeptMembers, ManyMembersFromOneObjectTakeLikeThatObject) {
  json::Object members;
  for (int i = 0; i < 200; ++i) members.push_back_new("k" + std::to_string(i), "v" + std::to_string(i));
  for (const bool consume : {false, true}) {
    SCOPED_TRACE(consume ? "consuming" : "copying");
    Extras extras = {{std::string(ANTHROPIC), json::Value(members)}, {"other", value_of(R"({"k1":0})")}};
    KeptMembers kept = consume ? KeptMembers::consuming(extras, ANTHROPIC, "claude")
                               : KeptMembers(extras, ANTHROPIC, "claude");
    json::Object same = members;
    const std::vector<std::string> names = {"k0", "k199", "k57", "nope", "k57", "k198", "k100"};
    ASSERT_NO_FATAL_FAILURE(take_alike(kept, same, names));
    EXPECT_EQ(kept.take_value("k3"), same.remove("k3"));
    kept.push_back("own", "x");
    same.push_back_new("own", "x");
    EXPECT_TRUE(kept.contains("own"));
    EXPECT_FALSE(kept.empty());
    json::Object rest = kept.rest();
    EXPECT_EQ(rest, same);
    // The object built from the rest finds, replaces and removes by name.
    for (const char* name : {"k1", "k196", "own", "k0"}) {
      EXPECT_EQ(rest.remove(name), same.remove(name)) << name;
    }
    rest.insert("k5", 5);
    same.insert("k5", 5);
    EXPECT_EQ(rest, same);
  }
}

TEST(KeptMembers, ConsumingMovesWhatItHandsOut) {
  const Extras original = {{std::string(OPENAI_COMPAT), value_of(R"({"a":"long text of a member","b":[1,2],"c":3})")},
                           {"deepseek", value_of(R"({"b":"over","d":4})")}};
  Extras copied = original;
  Extras consumed = original;
  KeptMembers copying(copied, OPENAI_COMPAT, "deepseek");
  KeptMembers consuming = KeptMembers::consuming(consumed, OPENAI_COMPAT, "deepseek");
  EXPECT_EQ(copying.take_value("a"), json::Value("long text of a member"));
  EXPECT_EQ(consuming.take_value("a"), json::Value("long text of a member"));
  EXPECT_EQ(copying.take_value("missing"), std::nullopt);
  EXPECT_EQ(consuming.take_value("missing"), std::nullopt);
  const json::Object rest = copying.rest();
  EXPECT_EQ(json::to_string(json::Value(rest)), R"({"d":4,"b":"over","c":3})");
  EXPECT_EQ(consuming.rest(), rest);
  EXPECT_EQ(copied, original);
  // The consumed Extras gave up the values handed out (moved-from strings are empty here).
  EXPECT_EQ(consumed.at(std::string(OPENAI_COMPAT)).as_object().find("a")->as_string(), "");
  EXPECT_EQ(consumed.at("deepseek").as_object().find("b")->as_string(), "");
}

TEST(KeptMembers, ADialectNeverReadsTheOtherDialectsEntry) {
  const Extras both = {{"openai_compat", value_of(R"({"o":1})")}, {"anthropic", value_of(R"({"a":2})")}};
  // A provider named after either dialect lays nothing of its own.
  EXPECT_EQ(json::to_string(json::Value(KeptMembers(both, OPENAI_COMPAT, "anthropic").rest())), R"({"o":1})");
  EXPECT_EQ(json::to_string(json::Value(KeptMembers(both, ANTHROPIC, "openai_compat").rest())), R"({"a":2})");
  EXPECT_EQ(json::to_string(json::Value(KeptMembers(both, ANTHROPIC, "anthropic").rest())), R"({"a":2})");
  // Entries that are not objects take no part.
  const Extras odd = {{"anthropic", value_of("[1]")}, {"claude", value_of("3")}};
  EXPECT_TRUE(KeptMembers(odd, ANTHROPIC, "claude").rest().empty());
}

TEST(KeptMembers, LenientTakes) {
  const Extras extras = wrap_openai_extras(object_of(
      R"({"s":"t","n":null,"i":4294967301,"neg":-1,"num":2,"bad":"2","list":["a"],"obj":{"include_usage":true}})"));
  KeptMembers kept(extras, OPENAI_COMPAT, "openai");
  EXPECT_EQ(take_string(kept, "s"), "t");
  EXPECT_EQ(take_string(kept, "num"), std::nullopt);
  EXPECT_TRUE(take_nullable_string(kept, "n").is_null());
  EXPECT_EQ(take_index(kept, "i"), 5U);  // a position number keeps its low 32 bits
  EXPECT_EQ(take_index(kept, "neg"), std::nullopt);
  EXPECT_EQ(take_number(kept, "bad"), TakenNumber{});
  EXPECT_EQ(take_as<std::vector<std::string>>(kept, "list"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(take_nullable_as<openai::ChatCompletionStreamOptions>(kept, "obj").has_value());
  EXPECT_TRUE(kept.rest().empty());
  EXPECT_EQ(saturate_u32(std::uint64_t{1} << 40), 4294967295U);
  EXPECT_EQ(saturate_u32(7), 7U);
}

// A record whose members cover every member class.
struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::optional<bool> flag;
  std::optional<double> weight;
  json::Tri<std::string> note;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "Probe";
  static constexpr auto record_fields() {
    return std::tuple{json::required("name", &Probe::name), json::defaulted("count", &Probe::count),
                      json::optional("flag", &Probe::flag), json::optional_or_null("weight", &Probe::weight),
                      json::three_state("note", &Probe::note)};
  }
};

TEST(SettleNamedMembers, AWrittenMemberTakesAReadableKeptValueInPlaceAndNeverRepeats) {
  const struct {
    const char* kept;
    const char* written;
  } cases[] = {
      // Readable values replace the rendered ones where they stand.
      {R"({"x":1,"name":"kept","count":7})", R"({"name":"kept","count":7,"weight":null,"note":"n","x":1})"},
      // Null reads for the classes that hold it.
      {R"({"weight":null,"note":null})", R"({"name":"r","count":3,"weight":null,"note":null})"},
      {R"({"weight":2.5})", R"({"name":"r","count":3,"weight":2.5,"note":"n"})"},
      // Values that do not read are dropped: the rendered value stays, once.
      {R"({"name":5,"count":-1,"note":[],"y":true})", R"({"name":"r","count":3,"weight":null,"note":"n","y":true})"},
      // A member the record leaves out is written once, among the unknown members.
      {R"({"flag":"odd"})", R"({"name":"r","count":3,"weight":null,"note":"n","flag":"odd"})"},
  };
  for (const auto& c : cases) {
    const Extras extras = wrap_dialect_extras(ANTHROPIC, object_of(c.kept));
    KeptMembers kept(extras, ANTHROPIC, "p");
    Probe probe{.name = "r", .count = 3, .flag = {}, .weight = {}, .note = std::string("n"), .unknown_fields = {}};
    settle_named_members(kept, probe);
    probe.unknown_fields = kept.rest();
    EXPECT_EQ(json::to_json(probe), c.written) << c.kept;
  }
}

// A value written as a record's text reads back from the text as its tree
// does; text that repeats a name, which that writing never gives, reads as
// its tree does too, whatever value a repeat held.
TEST(KeptMembers, AWrittenValueReadsBackAsItsTreeDoes) {
  const auto kept = [](std::string_view text) {
    auto value = json::from_json<json::Value>(R"({"m":)" + std::string(text) + "}", json::Nested::KeptText);
    json::Value inner = std::move(*value->as_object().find("m"));
    EXPECT_TRUE(inner.if_kept_text()) << text;
    return inner;
  };
  const auto same = [&]<class T>(std::string_view text) {
    const std::optional<T> from_text = read_written<T>(kept(text));
    const std::expected<T, json::Error> from_tree = json::from_value<T>(json::parse(text).value());
    ASSERT_EQ(from_text.has_value(), from_tree.has_value()) << text;
    if (from_text) {
      EXPECT_EQ(json::to_json(*from_text), json::to_json(*from_tree)) << text;
    }
  };
  for (const std::string_view text :
       {R"({"content":[{"token":"a","bytes":null,"logprob":-1.5,"top_logprobs":[{"token":"b","bytes":[98],"logprob":-2.0}]}],"refusal":null})",
        R"({"content":null,"x":[1,{"y":2}]})", R"({"content":[{"token":5,"token":"a","logprob":-1,"top_logprobs":[]}],"refusal":null})",
        R"({"content":"x","content":[{"token":"a","logprob":-1,"top_logprobs":[]}]})", R"({"content":1})", R"([1])"}) {
    same.operator()<openai::ChoiceLogprobs>(text);
  }
  for (const std::string_view text :
       {R"({"input":{"flagged":false,"categories":{},"category_scores":{},"category_applied_input_types":{}}})",
        R"({"input":{"error":{"code":"e","message":"m"}},"input":{"flagged":true,"categories":{"a":true},"category_scores":{"a":1.0},"category_applied_input_types":{"a":["text"]}}})"}) {
    same.operator()<openai::ChatCompletionModeration>(text);
  }
}

}  // namespace
}  // namespace corvane::gateway
