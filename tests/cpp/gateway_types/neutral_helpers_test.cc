/*
 * Tests the helpers around the neutral request and response model. These cover layering
 * per-provider extras over a dialect entry, removing and leniently reading number fields, mapping
 * role and finish-reason words, and numbering tool calls within each choice. A last test checks
 * that requests and chunks copy and compare as values. Tables of inputs and expected results drive
 * most of the tests.
 */
#include <gtest/gtest.h>

#include "gateway/types/extras.h"
#include "gateway/types/request.h"
#include "gateway/types/response.h"
#include "gateway/types/role.h"
#include "gateway/types/tool_call_numbering.h"
#include "gateway_types/json_builders.h"

namespace corvane::gateway {
namespace {

// The result starts from the "openai_compat" object and the provider's object is laid on top, so
// {a:1,b:2} under {b:3,c:4} gives {a:1,b:3,c:4}. Entries that are not objects count as missing.
TEST(OpenAiExtras, ProviderEntryLaysOverTheDialectEntry) {
  const Extras both{{"openai_compat", obj({{"a", 1}, {"b", 2}})}, {"deepseek", obj({{"b", 3}, {"c", 4}})}};
  const struct {
    Extras extras;
    std::string_view provider;
    json::Object expected;
  } cases[] = {
      {both, "deepseek", obj({{"a", 1}, {"b", 3}, {"c", 4}})},
      {both, "mistral", obj({{"a", 1}, {"b", 2}})},
      {{{"deepseek", obj({{"x", true}})}}, "deepseek", obj({{"x", true}})},
      // "anthropic" never contributes an entry of its own.
      {{{"openai_compat", obj({{"a", 1}})}, {"anthropic", obj({{"a", 9}, {"z", 0}})}},
       "anthropic",
       obj({{"a", 1}})},
      // "openai_compat" laid over itself changes nothing.
      {{{"openai_compat", obj({{"a", 1}, {"b", 2}})}}, "openai_compat", obj({{"a", 1}, {"b", 2}})},
      // Entries that are not objects take no part.
      {{{"openai_compat", arr({1, 2})}, {"deepseek", "s"}}, "deepseek", obj({})},
      {{{"openai_compat", obj({{"a", 1}})}, {"deepseek", nullptr}}, "deepseek", obj({{"a", 1}})},
      // Keys match exactly, case included.
      {{{"openai_compat", obj({{"a", 1}})}, {"DeepSeek", obj({{"a", 2}})}}, "deepseek", obj({{"a", 1}})},
      {{}, "deepseek", obj({})},
  };
  for (const auto& c : cases) {
    // Comparing with the saved copy shows the input Extras is left unchanged.
    const Extras before = c.extras;
    EXPECT_EQ(openai_extras(c.extras, c.provider), c.expected) << c.provider;
    EXPECT_EQ(c.extras, before);
  }
}

// With the Anthropic dialect the base is the "anthropic" entry, and "openai_compat" is never laid
// in, even when named as the provider. Wrapping an empty object yields no entry.
TEST(DialectExtras, TheAnthropicDialectLaysItsOwnEntryAndNeverTheOpenAiOne) {
  const Extras both{{"openai_compat", obj({{"o", 1}})},
                    {"anthropic", obj({{"a", 1}, {"b", 2}})},
                    {"claude", obj({{"b", 3}, {"c", 4}})}};
  EXPECT_EQ(dialect_extras(both, ANTHROPIC, "claude"), obj({{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(dialect_extras(both, ANTHROPIC, "openai_compat"), obj({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(wrap_dialect_extras(ANTHROPIC, obj({{"z", 1}})), (Extras{{"anthropic", obj({{"z", 1}})}}));
  EXPECT_TRUE(wrap_dialect_extras(ANTHROPIC, {}).empty());
}

// Wrapping keeps the member order, z before a.
TEST(OpenAiExtras, WrapGivesNoEntryForAnEmptyObject) {
  EXPECT_TRUE(wrap_openai_extras({}).empty());
  const Extras wrapped = wrap_openai_extras(obj({{"z", 1}, {"a", 2}}));
  EXPECT_EQ(wrapped, (Extras{{"openai_compat", obj({{"z", 1}, {"a", 2}})}}));
}

// Every value type removes the member. Null reads as Null, any JSON number reads as a double, and
// strings, booleans, arrays and objects read as Absent, even the numeric string "0.5".
TEST(TakeNumberField, RemovesTheMemberAndReadsItLeniently) {
  using State = TakenNumber::State;
  const struct {
    json::Value member;
    TakenNumber taken;
  } cases[] = {
      {nullptr, {State::Null, 0}},
      {1, {State::Value, 1.0}},
      {-3, {State::Value, -3.0}},
      {0.25, {State::Value, 0.25}},
      {std::uint64_t{18446744073709551615U}, {State::Value, 18446744073709551615.0}},
      {"0.5", {State::Absent, 0}},
      {true, {State::Absent, 0}},
      {arr({1}), {State::Absent, 0}},
      {obj({{"v", 1}}), {State::Absent, 0}},
  };
  for (const auto& c : cases) {
    json::Object o = obj({{"temperature", c.member}});
    EXPECT_EQ(take_number_field(o, "temperature"), c.taken);
    EXPECT_TRUE(o.empty());
  }
  // A missing name yields a value equal to a default TakenNumber and leaves the object unchanged.
  json::Object o = obj({{"a", 1}, {"top_p", 0.5}, {"b", 2}, {"c", 3}});
  EXPECT_EQ(take_number_field(o, "missing"), TakenNumber{});
  EXPECT_EQ(take_number_field(o, "top_p"), (TakenNumber{State::Value, 0.5}));
  // Removal moves the last member into the gap, so the order becomes a, c, b rather than staying
  // as it was.
  EXPECT_EQ(o, obj({{"a", 1}, {"c", 3}, {"b", 2}}));  // the last member moved into the gap
}

// The five exact words map to their roles and keep no word. "developer" maps to System but keeps
// the word. Any other word, including one with different case or an empty one, maps to User and
// keeps the word.
TEST(RoleWords, ExactAndCaseSensitive) {
  const struct {
    std::string_view word;
    Role role;
    bool kept;
  } cases[] = {
      {"system", Role::System, false}, {"developer", Role::System, true},
      {"user", Role::User, false},     {"assistant", Role::Assistant, false},
      {"tool", Role::Tool, false},     {"System", Role::User, true},
      {"function", Role::User, true},  {"", Role::User, true},
  };
  for (const auto& c : cases) {
    const OpenAiRole r = role_from_openai(c.word);
    EXPECT_EQ(r.role, c.role) << c.word;
    EXPECT_EQ(r.word, c.kept ? std::optional<std::string>(c.word) : std::nullopt) << c.word;
  }
  EXPECT_EQ(role_word(Role::System), "system");
  EXPECT_EQ(role_word(Role::Tool), "tool");
}

// Only the four exact lower-case words are recognised; everything else, "end_turn" included, is
// Other.
TEST(FinishWords, ExactAndCaseSensitive) {
  const std::pair<std::string_view, FinishKind> cases[] = {
      {"stop", FinishKind::Stop},
      {"length", FinishKind::Length},
      {"tool_calls", FinishKind::ToolCalls},
      {"content_filter", FinishKind::ContentFilter},
      {"STOP", FinishKind::Other},
      {"end_turn", FinishKind::Other},
      {"function_call", FinishKind::Other},
      {"", FinishKind::Other},
  };
  for (const auto& [word, kind] : cases) EXPECT_EQ(parse_finish_reason(word), kind) << word;
}

// Each choice counts from zero on its own, in order of first appearance, and a repeated pair gets
// its earlier number back. Choice 0 gives producer 1 the number 0, 3 the number 1 and later 6 the
// number 2. pairs() lists the pairs across choices in the order they first appeared.
TEST(ToolCallNumbering, NumbersEachChoiceFromZeroInOrderOfFirstAppearance) {
  ToolCallNumbering numbering;
  // An Anthropic message whose block 0 was text.
  EXPECT_EQ(numbering.caller_index(0, 1), 0U);
  EXPECT_EQ(numbering.caller_index(0, 1), 0U);
  EXPECT_EQ(numbering.caller_index(0, 3), 1U);
  EXPECT_EQ(numbering.caller_index(0, 1), 0U);
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(numbering.pairs(), (Pairs{{0, 1}, {0, 3}}));
  EXPECT_EQ(numbering.caller_index(1, 1), 0U);
  EXPECT_EQ(numbering.caller_index(1, 5), 1U);
  EXPECT_EQ(numbering.caller_index(0, 6), 2U);
  EXPECT_EQ(numbering.pairs(), (Pairs{{0, 1}, {0, 3}, {1, 1}, {1, 5}, {0, 6}}));
}

// Numbers follow arrival order, not producer value. Entry 4 of pairs() is the second pair of
// choice 1, because each k adds the three choices in turn.
TEST(ToolCallNumbering, ManyProducerIndexesAcrossChoices) {
  ToolCallNumbering numbering;
  // Producer indexes met in descending order, choices interleaved.
  for (std::uint32_t k = 0; k < 5000; ++k) {
    for (std::uint32_t choice = 0; choice < 3; ++choice) {
      ASSERT_EQ(numbering.caller_index(choice, 100000 - k), k);
    }
  }
  for (std::uint32_t k = 0; k < 5000; k += 499) EXPECT_EQ(numbering.caller_index(2, 100000 - k), k);
  ASSERT_EQ(numbering.pairs().size(), 15000U);
  EXPECT_EQ(numbering.pairs()[4], (std::pair<std::uint32_t, std::uint32_t>{1, 99999}));
}

// Choice k%1000 receives number k/1000, so each of the 1000 choices holds numbers 0 through 99.
TEST(ToolCallNumbering, ManyChoicesUpToTheLimitOfPairsAndNotOneMore) {
  // 100000 pairs over 1000 choices; producer indexes from the top of their range.
  ToolCallNumbering numbering;
  constexpr std::uint32_t kTop = 4'000'000'000U;
  for (std::uint32_t k = 0; k < 100'000; ++k) ASSERT_EQ(numbering.caller_index(k % 1000, kTop - k), k / 1000);
  // Past the limit, a new pair of a known choice or of a new one is refused
  // and leaves the numbering as it was; the known pairs keep their numbers.
  EXPECT_EQ(numbering.caller_index(0, 5), std::nullopt);
  EXPECT_EQ(numbering.caller_index(1000, kTop), std::nullopt);
  EXPECT_EQ(numbering.size(), 100'000U);
  EXPECT_EQ(numbering.caller_index(999, kTop - 99'999), 99U);
  EXPECT_EQ(numbering.caller_index(3, kTop - 3), 0U);
  EXPECT_EQ(numbering.pairs().back(), (std::pair<std::uint32_t, std::uint32_t>{999, kTop - 99'999}));
}

// Equality compares nested content, since changing one message role in the copy makes it differ.
// The original stays intact because the copy is independent.
TEST(NeutralModel, RecordsAreCopyableValues) {
  GatewayRequest request;
  request.model = "m";
  request.messages.push_back(
      {Role::Tool, {{ContentPart::ToolResult{"c", {{ContentPart::Text{"t", std::nullopt}}}, false}}}, {}});
  request.tool_choice = GatewayToolChoice{GatewayToolChoice::Named{"f"}};
  request.snapshot = WireSnapshot{obj({{"model", "m"}}), Dialect::OpenAiCompat};
  GatewayRequest copy = request;
  EXPECT_EQ(copy, request);
  copy.messages[0].role = Role::User;
  EXPECT_NE(copy, request);

  // A chunk holding a tool-call delta also compares equal to its copy.
  GatewayChunk chunk;
  chunk.choices.push_back(
      {{{ContentDelta::ToolCall{"id", "tool_use", "f", std::nullopt, 1}}}, {}, {}, {}, {}});
  EXPECT_EQ(GatewayChunk(chunk), chunk);
}

}  // namespace
}  // namespace corvane::gateway
