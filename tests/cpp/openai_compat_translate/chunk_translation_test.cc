/*
 * Tests translation between OpenAI stream chunks and the gateway's neutral GatewayChunk, in both
 * directions. gateway_chunk_from_openai splits a read chunk into neutral parts (text, reasoning,
 * tool-call fragments, raw fragments), plus role, finish reason, usage and kept extras, with an
 * optional snapshot. render_openai_chunk builds a chunk for a named provider from a neutral one.
 * It uses a ToolCallNumbering, shared by all chunks of a stream, to renumber tool calls from 0
 * within each choice. Round-trip tests expect byte-exact text; other tests pin where each delta
 * member goes, how kept members meet written ones, and the limit on distinct tool-call indexes.
 */
#include "gateway/openai_compat/api/chat_completions/chunk_translation.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "openai_compat_translate/translate_fixtures.h"

namespace corvane::openai {
namespace {

using namespace fixtures;
using gateway::ContentDelta;
using gateway::FinishKind;
using gateway::GatewayChunk;
using gateway::GatewayChunkChoice;
using gateway::Role;
using gateway::ToolCallNumbering;

// The `created` time passed to the renderer. It is written whenever the neutral chunk's own
// `created` is unset; one with `created` 9 renders 9.
constexpr std::uint64_t OPENED = 1700000000;

// Parses `chunk_text` with chunk_of and converts it with gateway_chunk_from_openai, using that
// function's default for the snapshot argument.
GatewayChunk neutral_of(std::string_view chunk_text) {
  return gateway_chunk_from_openai(chunk_of(chunk_text));
}

// Numbering is taken by reference so a test can share one numbering across a stream's chunks. The
// provider defaults to "openai".
std::string rendered(const GatewayChunk& chunk, ToolCallNumbering& numbering,
                     std::string_view provider = "openai") {
  return text_of(render_openai_chunk(chunk, provider, numbering, OPENED).value());
}

// Starts a fresh numbering, so a single chunk's tool calls are numbered from 0.
std::string rendered(const GatewayChunk& chunk) {
  ToolCallNumbering numbering;
  return rendered(chunk, numbering);
}

// A chunk with one choice whose delta is `delta`.
std::string chunk_with_delta(std::string_view delta,
                             std::string_view choice_rest = R"(,"finish_reason":null)") {
  // `choice_rest` is spliced after the delta, so callers can replace the default null
  // finish_reason and add choice members.
  return R"({"id":"c","choices":[{"delta":)" + std::string(delta) + std::string(choice_rest) +
         R"(,"index":0}],"created":5,"model":"m","object":"chat.completion.chunk"})";
}

ContentDelta text(std::string t) { return {ContentDelta::Text{std::move(t)}}; }
// Reasoning defaults to the "anthropic" provenance. Chunks read from OpenAI text carry
// "openai_compat" instead, as the cases below expect.
ContentDelta reasoning(std::string t, std::string provenance = "anthropic") {
  return {ContentDelta::Reasoning{.text = std::move(t), .provenance = std::move(provenance)}};
}
// Any member left unset is absent from the fragment. For example, call(3) carries only the
// producer index 3.
ContentDelta call(std::uint32_t index, std::optional<std::string> id = {},
                  std::optional<std::string> type = {}, std::optional<std::string> name = {},
                  std::optional<std::string> arguments = {}) {
  return {ContentDelta::ToolCall{.id = std::move(id),
                                 .call_type = std::move(type),
                                 .name = std::move(name),
                                 .arguments = std::move(arguments),
                                 .index = index}};
}
ContentDelta raw(std::string_view json_text) { return {ContentDelta::Raw{value_of(json_text)}}; }

// Builds a choice with only its parts set.
GatewayChunkChoice choice(std::vector<ContentDelta> parts) {
  GatewayChunkChoice c;
  c.parts = std::move(parts);
  return c;
}

// Builds a neutral chunk with a fixed id and model around the given choices.
GatewayChunk neutral_chunk(std::vector<GatewayChunkChoice> choices) {
  GatewayChunk c;
  c.id = "msg_1";
  c.model = "m";
  c.choices = std::move(choices);
  return c;
}

// Renders one choice's delta as the choice at `index`, which is the key under which its tool calls
// are numbered.
std::string delta_text(const GatewayChunkChoice& c, ToolCallNumbering& numbering, std::uint32_t index = 0) {
  return json::to_json(render_openai_delta(c, "openai", index, numbering).value());
}

// ---- round trips ---------------------------------------------------------------

TEST(ChunkRoundTrip, GoldenChunkComesBackByteExact) {
  // Reading the golden chunk and rendering it again must give back its exact text.
  const CreateChatCompletionStreamResponse wire = chunk_of(fixture("openai_compat/golden_chunk.json"));
  ToolCallNumbering numbering;
  EXPECT_EQ(rendered(gateway_chunk_from_openai(wire), numbering), text_of(wire));
}

// Five levels of unknown members are tested: the delta, the choice, the usage, the chunk and its
// remainder.
TEST(ChunkRoundTrip, ManyUnknownMembersAtEveryLevelComeBackInTheirOrder) {
  const std::string chunk = R"({"id":"c","choices":[{"delta":{"content":"hi")" + many_members("d") +
                            R"(},"finish_reason":null,"index":0)" + many_members("c") +
                            R"(}],"created":5,"model":"m","object":"chat.completion.chunk",)" +
                            R"("usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3)" +
                            many_members("u") + "}" + many_members("r") + "}";
  // The chunk's "object" and the choice's "index" are taken first, each from
  // the front of its level; the delta and usage take nothing they hold.
  EXPECT_EQ(rendered(neutral_of(chunk)),
            R"({"id":"c","choices":[{"delta":{"content":"hi")" + many_members_read("d") +
                R"(},"finish_reason":null,"index":0)" + many_members_after_take("c") +
                R"(}],"created":5,"model":"m","object":"chat.completion.chunk",)" +
                R"("usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3)" + many_members_read("u") +
                "}" + many_members_after_take("r") + "}");
}

// Reads the same chunk with and without a snapshot. Apart from the snapshot, the two neutral
// chunks must be equal, and the lean one must still render byte-exact.
TEST(ChunkRoundTrip, WithoutTheSnapshotTheNeutralChunkAndItsRenderingAreTheSame) {
  const CreateChatCompletionStreamResponse wire = chunk_of(fixture("openai_compat/golden_chunk.json"));
  GatewayChunk kept = gateway_chunk_from_openai(wire);
  const GatewayChunk lean = gateway_chunk_from_openai(wire, gateway::KeepSnapshot::No);
  EXPECT_FALSE(lean.snapshot);
  ASSERT_TRUE(kept.snapshot);
  kept.snapshot.reset();
  EXPECT_EQ(lean, kept);
  ToolCallNumbering numbering;
  EXPECT_EQ(rendered(lean, numbering), text_of(wire));
}

// The chunks hold two calls, 0 and 1, whose argument fragments arrive interleaved, including one
// chunk that carries fragments of both in reverse order.
TEST(ChunkRoundTrip, AStreamOfToolCallChunksKeepsItsNumbers) {
  // A provider that numbers its tool calls 0, 1, ... in order of first
  // appearance gets the same numbers back, chunk after chunk.
  const std::string chunks[] = {
      chunk_with_delta(R"({"role":"assistant","content":""})"),
      chunk_with_delta(
          R"({"tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"f","arguments":""}}]})"),
      chunk_with_delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"x\""}}]})"),
      chunk_with_delta(
          R"({"tool_calls":[{"index":1,"id":"b","type":"function","function":{"name":"g","arguments":""}}]})"),
      chunk_with_delta(
          R"({"tool_calls":[{"index":1,"function":{"arguments":"{}"}},{"index":0,"function":{"arguments":":1}"}}]})"),
      chunk_with_delta(R"({})", R"(,"finish_reason":"tool_calls")"),
      std::string(R"({"id":"c","choices":[],"created":5,"model":"m","object":"chat.completion.chunk",)"
                  R"("usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3}})"),
  };
  // One numbering serves the whole stream, so later fragments find the numbers given when their
  // calls first appeared.
  ToolCallNumbering numbering;
  for (const std::string& c : chunks) {
    EXPECT_EQ(rendered(neutral_of(c), numbering), text_of(chunk_of(c)));
  }
}

// ---- chunk to neutral --------------------------------------------------------------

TEST(ChunkToNeutral, WhereEachDeltaMemberGoes) {
  // The rows where a chunk differs from a whole reply.
  const struct {
    // The delta text spliced into a one-choice chunk.
    const char* delta;
    // The neutral parts expected from that delta, in their expected order.
    std::vector<ContentDelta> parts;
    // The text of the choice's kept message_extras; empty when nothing is kept.
    const char* kept;
  } cases[] = {
      {R"({"role":"assistant","content":""})", {text("")}, ""},
      {R"({"content":null})", {}, R"({"content":null})"},
      {R"({"reasoning_content":""})", {reasoning("", "openai_compat")}, R"({"reasoning_content":""})"},
      {R"({"reasoning_content":null})", {}, R"({"reasoning_content":null})"},
      {R"({"content":"a","reasoning_content":"r"})",
       {reasoning("r", "openai_compat"), text("a")},
       R"({"reasoning_content":"r"})"},
      {R"({"refusal":null})", {}, R"({"refusal":null})"},
      {R"({"refusal":"no","function_call":{"name":"f"}})",
       {},
       R"({"refusal":"no","function_call":{"name":"f"}})"},
      {R"({"tool_calls":[]})", {}, R"({"tool_calls":[]})"},
      {R"({"role":"developer","annotations":[]})", {}, R"({"role":"developer","annotations":[]})"},
      {R"({"tool_calls":[{"index":3,"id":"t","type":"function","function":{"name":"f","arguments":""}}]})",
       {call(3, "t", "function", "f", "")},
       ""},
      {R"({"tool_calls":[{"index":3,"function":{"arguments":"{}"}}]})", {call(3, {}, {}, {}, "{}")}, ""},
      // Anything a neutral fragment would lose travels whole.
      {R"({"tool_calls":[{"index":1,"id":"t"}]})", {raw(R"({"index":1,"id":"t"})")}, ""},
      {R"({"tool_calls":[{"index":1,"function":{}}]})", {raw(R"({"index":1,"function":{}})")}, ""},
      {R"({"tool_calls":[{"index":1,"type":"custom","function":{"name":"f"}}]})",
       {raw(R"({"index":1,"function":{"name":"f"},"type":"custom"})")},
       ""},
      {R"({"tool_calls":[{"index":1,"function":{"name":"f"},"x":0}]})",
       {raw(R"({"index":1,"function":{"name":"f"},"x":0})")},
       ""},
  };
  // Each delta is read alone, so numbering does not carry between cases.
  for (const auto& c : cases) {
    const GatewayChunk chunk = neutral_of(chunk_with_delta(c.delta));
    ASSERT_EQ(chunk.choices.size(), 1U);
    EXPECT_EQ(chunk.choices[0].parts, c.parts) << c.delta;
    EXPECT_EQ(kept_text(chunk.choices[0].message_extras), c.kept) << c.delta;
  }
  const GatewayChunk first = neutral_of(chunk_with_delta(R"({"role":"assistant"})"));
  EXPECT_EQ(first.choices[0].role, Role::Assistant);
  // The role "developer" is read as System, and a delta without a role leaves the role unset.
  EXPECT_EQ(neutral_of(chunk_with_delta(R"({"role":"developer"})")).choices[0].role, Role::System);
  EXPECT_EQ(neutral_of(chunk_with_delta("{}")).choices[0].role, std::nullopt);
}

// Checks what a chunk keeps beside its neutral finish reason and usage.
TEST(ChunkToNeutral, FinishReasonUsageAndChunkMembers) {
  const GatewayChunk none = neutral_of(chunk_with_delta("{}", R"(,"finish_reason":null)"));
  EXPECT_EQ(none.choices[0].finish_reason, std::nullopt);
  const GatewayChunk length =
      neutral_of(chunk_with_delta("{}", R"(,"finish_reason":"length","logprobs":null,"x":1)"));
  EXPECT_EQ(length.choices[0].finish_reason, (gateway::FinishReason{FinishKind::Length, "length"}));
  EXPECT_EQ(kept_text(length.choices[0].extras), R"({"index":0,"logprobs":null,"x":1})");

  const std::string head =
      R"({"id":"c","choices":[],"created":5,"model":"m","object":"chat.completion.chunk")";
  const GatewayChunk final_usage =
      neutral_of(head + R"(,"usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3}})");
  EXPECT_TRUE(final_usage.choices.empty());
  ASSERT_TRUE(final_usage.usage);
  EXPECT_EQ(final_usage.usage->total_tokens, 3U);
  // A usage-only final chunk keeps only `object` in its extras, since the neutral usage carries
  // the counts.
  EXPECT_EQ(kept_text(final_usage.extras), R"({"object":"chat.completion.chunk"})");

  // A null usage gives no neutral usage but stays among the kept extras, with `service_tier` null
  // and `z`. The snapshot holds the whole chunk text.
  const GatewayChunk null_usage = neutral_of(head + R"(,"service_tier":null,"usage":null,"z":1})");
  EXPECT_EQ(null_usage.usage, std::nullopt);
  EXPECT_EQ(kept_text(null_usage.extras),
            R"({"object":"chat.completion.chunk","service_tier":null,"usage":null,"z":1})");
  EXPECT_EQ(neutral_of(head + "}").usage, std::nullopt);
  EXPECT_EQ(neutral_of(head + "}").created, 5U);
  ASSERT_TRUE(null_usage.snapshot);
  EXPECT_EQ(json::to_string(null_usage.snapshot->json), head + R"(,"service_tier":null,"usage":null,"z":1})");
}

// ---- neutral chunk to the caller's chunk ------------------------------------------

TEST(RenderChunk, ToolCallsAreNumberedPerStreamAndPerChoice) {
  // An Anthropic message whose block 0 was text: producer indexes 1, 1, 3, 1.
  ToolCallNumbering numbering;
  // Renders with provider "anthropic" and collects every rendered tool-call index, choice by
  // choice in order.
  const auto indexes = [&](const GatewayChunk& chunk) {
    std::vector<std::uint32_t> out;
    const CreateChatCompletionStreamResponse out_chunk =
        render_openai_chunk(chunk, "anthropic", numbering, OPENED).value();
    for (const auto& c : out_chunk.choices) {
      if (!c->delta.tool_calls) continue;
      for (const ChatCompletionMessageToolCallChunk& t : *c->delta.tool_calls) out.push_back(t.index);
    }
    return out;
  };
  using Indexes = std::vector<std::uint32_t>;
  EXPECT_EQ(indexes(neutral_chunk({choice({call(1, "a", "tool_use", "f")})})), Indexes{0});
  EXPECT_EQ(indexes(neutral_chunk({choice({call(1, {}, {}, {}, "{")})})), Indexes{0});
  EXPECT_EQ(indexes(neutral_chunk({choice({call(3, "b", "tool_use", "g")})})), Indexes{1});
  EXPECT_EQ(indexes(neutral_chunk({choice({call(1, {}, {}, {}, "}")})})), Indexes{0});
  // pairs() lists (choice key, producer index) in order of first appearance.
  EXPECT_EQ(numbering.pairs(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {0, 3}}));
  // A second choice numbers its own calls from 0; its rendered index is the key.
  GatewayChunk two = neutral_chunk({choice({call(3, {}, {}, {}, "x")}), choice({call(1, "c", {}, "h")})});
  // Producer 3 in choice 0 is already 1. Producer 1 in choice 1 is new to that choice, so it gets
  // 0.
  EXPECT_EQ(indexes(two), (Indexes{1, 0}));
  // Giving the second choice a kept `"index":0` leaves both numbers as they were.
  two.choices[1].extras = kept_extras(R"({"index":0})");
  EXPECT_EQ(indexes(two), (Indexes{1, 0}));
  // A provider whose first call of a choice is number 5 and its second 6.
  ToolCallNumbering fresh;
  // Producer indexes 5 and 6 become 0 and 1. Each fragment is written in the order index, id,
  // function, type.
  GatewayChunk five_six =
      neutral_chunk({choice({call(5, "a", "function", "f"), call(6, "b", "function", "g")})});
  EXPECT_EQ(delta_text(five_six.choices[0], fresh),
            R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f"},"type":"function"},)"
            R"({"index":1,"id":"b","function":{"name":"g"},"type":"function"}]})");
}

TEST(RenderChunk, AStreamNumbersAtMostItsLimitOfToolCallsAndTheChunkPastItFails) {
  // Far beyond any real stream: chunks that keep bringing new producer
  // indexes, in two choices, are numbered up to 100000 pairs.
  ToolCallNumbering numbering;
  // Call i gets producer index 3i + 1 and goes to choice i % 2, so every call forms a new pair and
  // the two choices split them evenly.
  const auto chunk_of_calls = [](std::uint32_t first, std::uint32_t count) {
    GatewayChunk chunk = neutral_chunk({choice({}), choice({})});
    for (std::uint32_t i = first; i < first + count; ++i) {
      chunk.choices[i % 2].parts.push_back(call(3 * i + 1));
    }
    return chunk;
  };
  std::uint32_t last_index = 0;
  // Fifty chunks of 2000 calls make 100000 pairs, 50000 per choice. The last call of choice 1 is
  // therefore numbered 49999.
  for (std::uint32_t first = 0; first < 100'000; first += 2'000) {
    auto chunk = render_openai_chunk(chunk_of_calls(first, 2'000), "openai", numbering, OPENED);
    ASSERT_TRUE(chunk.has_value()) << first << ": " << chunk.error().to_string();
    last_index = chunk->choices[1]->delta.tool_calls->back().index;
  }
  EXPECT_EQ(last_index, 49'999U);
  // Known pairs still render at the limit, raw fragments too.
  auto known = render_openai_chunk(neutral_chunk({choice({call(1)}), choice({raw(R"({"index":299998})")})}),
                                   "openai", numbering, OPENED);
  ASSERT_TRUE(known.has_value()) << known.error().to_string();
  EXPECT_EQ(known->choices[0]->delta.tool_calls->front().index, 0U);
  EXPECT_EQ(known->choices[1]->delta.tool_calls->front().index, 49'999U);

  // The 100001st pair, of a known choice or a new one, in a tool call or a
  // raw fragment, fails the chunk, naming the limit.
  const std::string over_limit =
      "could not decode openai response: the stream's `tool_calls` hold more than their limit of 100000 "
      "distinct indexes";
  // Each of these adds a new pair: producer 2 in choice 0, a first call in a third choice, and a
  // raw fragment with a new index.
  const GatewayChunk past[] = {
      neutral_chunk({choice({call(1), call(2)})}),
      neutral_chunk({choice({}), choice({}), choice({call(1)})}),
      neutral_chunk({choice({raw(R"({"index":2})")})}),
  };
  for (const GatewayChunk& chunk : past) {
    auto refused = render_openai_chunk(chunk, "openai", numbering, OPENED);
    ASSERT_FALSE(refused.has_value()) << text_of(*refused);
    EXPECT_EQ(refused.error().kind(), gateway::Error::Kind::Decode);
    EXPECT_EQ(refused.error().to_string(), over_limit);
  }
  // render_openai_delta is refused the same way once the limit is reached.
  EXPECT_FALSE(render_openai_delta(choice({call(2)}), "openai", 0, numbering).has_value());
}

TEST(RenderChunk, ToolCallFragmentsAndRawFragments) {
  ToolCallNumbering numbering;
  // Producer 1 gets 0 and producer 4 gets 1. "tool_use" is written as "function", while
  // "retrieval" stays. A call without a name still writes an empty `function`.
  EXPECT_EQ(delta_text(choice({call(1, "toolu_1", "tool_use", "f")}), numbering),
            R"({"tool_calls":[{"index":0,"id":"toolu_1","function":{"name":"f"},"type":"function"}]})");
  EXPECT_EQ(delta_text(choice({call(1, {}, {}, {}, R"({"a")")}), numbering),
            R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]})");
  EXPECT_EQ(delta_text(choice({call(4, "x", "retrieval")}), numbering),
            R"({"tool_calls":[{"index":1,"id":"x","function":{},"type":"retrieval"}]})");
  // A raw fragment that reads as a tool call chunk keeps every member but its
  // number; one that does not read is left out.
  EXPECT_EQ(delta_text(choice({raw(R"({"index":2,"type":"custom","custom":{"input":"i"}})"),
                               raw(R"({"id":"no-index"})"), raw("[1]")}),
                       numbering),
            R"({"tool_calls":[{"index":2,"type":"custom","custom":{"input":"i"}}]})");
  EXPECT_EQ(delta_text(choice({raw(R"({"id":"no-index"})")}), numbering), "{}");
}

// A kept null `content` is written when no text part exists. A kept string `content` is dropped,
// and a new text part replaces a kept null.
TEST(RenderChunk, ContentNullIsKeptApartFromAbsent) {
  ToolCallNumbering numbering;
  GatewayChunkChoice null_content = choice({});
  null_content.message_extras = kept_extras(R"({"content":null,"k":1})");
  EXPECT_EQ(delta_text(null_content, numbering), R"({"content":null,"k":1})");
  GatewayChunkChoice kept_text_content = choice({});
  kept_text_content.message_extras = kept_extras(R"({"content":"stale","k":1})");
  EXPECT_EQ(delta_text(kept_text_content, numbering), R"({"k":1})");
  EXPECT_EQ(delta_text(choice({}), numbering), "{}");
  GatewayChunkChoice text_wins = choice({text("new")});
  text_wins.message_extras = kept_extras(R"({"content":null})");
  EXPECT_EQ(delta_text(text_wins, numbering), R"({"content":"new"})");
}

// Text parts of any kind are joined into `content`, and reasoning parts into `reasoning_content`,
// each in part order and regardless of provenance.
TEST(RenderChunk, TextsAndReasoningTextsAreConcatenated) {
  ToolCallNumbering numbering;
  // Every text fragment counts, in order: none is lost.
  EXPECT_EQ(delta_text(choice({text("Hel"), reasoning("th"), text("lo"), reasoning("ink", "openai_compat")}),
                       numbering),
            R"({"content":"Hello","reasoning_content":"think"})");
  // A kept `reasoning_content` takes the place of the new reasoning text.
  GatewayChunkChoice kept_reasoning = choice({reasoning("new")});
  kept_reasoning.message_extras = kept_extras(R"({"reasoning_content":"kept","x":1})");
  EXPECT_EQ(delta_text(kept_reasoning, numbering), R"({"reasoning_content":"kept","x":1})");
  // An empty reasoning text is still written, not dropped.
  EXPECT_EQ(delta_text(choice({reasoning("")}), numbering), R"({"reasoning_content":""})");
}

// A kept `role` string replaces the neutral role, while kept role, function_call and refusal
// values of the wrong type are dropped. The neutral role is then written in their place.
TEST(RenderChunk, DeltaRoleAndKeptMembers) {
  ToolCallNumbering numbering;
  GatewayChunkChoice c = choice({});
  c.role = Role::Assistant;
  EXPECT_EQ(delta_text(c, numbering), R"({"role":"assistant"})");
  c.message_extras = kept_extras(
      R"({"role":"critic","refusal":null,"function_call":{"arguments":"{","x":0},"tool_calls":[],"annotations":[]})");
  // [role, refusal, function_call, tool_calls, annotations]: each take moves the last member into the gap.
  EXPECT_EQ(
      delta_text(c, numbering),
      R"({"function_call":{"arguments":"{","x":0},"refusal":null,"role":"critic","annotations":[],"tool_calls":[]})");
  c.message_extras = kept_extras(R"({"role":7,"function_call":"f","refusal":3})");
  EXPECT_EQ(delta_text(c, numbering), R"({"role":"assistant"})");
}

// Anthropic-shaped chunks come out with OPENED as `created`, `object` "chat.completion.chunk" and
// a null finish_reason. The finish kind ToolCalls is written as "tool_calls". total_tokens is
// written as 0 rather than the sum 3 + 4.
TEST(RenderChunk, AnthropicShapedChunksGetTheDefaults) {
  GatewayChunk first = neutral_chunk({choice({text("")})});
  first.choices[0].role = Role::Assistant;
  EXPECT_EQ(
      rendered(first),
      R"({"id":"msg_1","choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}],)"
      R"("created":1700000000,"model":"m","object":"chat.completion.chunk"})");

  GatewayChunk last = neutral_chunk({choice({})});
  last.choices[0].finish_reason = gateway::FinishReason{FinishKind::ToolCalls, "tool_use"};
  last.usage.emplace();
  last.usage->prompt_tokens = 3;
  last.usage->completion_tokens = 4;
  EXPECT_EQ(
      rendered(last),
      R"({"id":"msg_1","choices":[{"delta":{},"finish_reason":"tool_calls","index":0}],"created":1700000000,)"
      R"("model":"m","object":"chat.completion.chunk","usage":{"completion_tokens":4,"prompt_tokens":3,"total_tokens":0}})");

  // An unset kind counts as Other and keeps the producer's word.
  GatewayChunk unset_kind = neutral_chunk({choice({})});
  unset_kind.choices[0].finish_reason = gateway::FinishReason{.kind = {}, .text = "end_turn"};
  unset_kind.created = 9;
  EXPECT_EQ(rendered(unset_kind),
            R"({"id":"msg_1","choices":[{"delta":{},"finish_reason":"end_turn","index":0}],"created":9,)"
            R"("model":"m","object":"chat.completion.chunk"})");
}

// A kept null usage is written only when the chunk has no neutral usage. A kept non-null usage is
// dropped, and a kept `object` of 5 gives way to the written object. Counts missing from a neutral
// usage are written as 0.
TEST(RenderChunk, UsageFromNeutralElseKeptNull) {
  GatewayChunk c = neutral_chunk({});
  c.extras = kept_extras(R"({"usage":null,"object":5,"x":1})");
  EXPECT_EQ(rendered(c),
            R"({"id":"msg_1","choices":[],"created":1700000000,"model":"m","object":"chat.completion.chunk",)"
            R"("usage":null,"x":1})");
  c.extras = kept_extras(R"({"usage":{"completion_tokens":1}})");
  EXPECT_EQ(
      rendered(c),
      R"({"id":"msg_1","choices":[],"created":1700000000,"model":"m","object":"chat.completion.chunk"})");
  c.usage.emplace();
  c.usage->prompt_tokens = 1;
  c.extras = kept_extras(R"({"usage":null})");
  EXPECT_EQ(rendered(c),
            R"({"id":"msg_1","choices":[],"created":1700000000,"model":"m","object":"chat.completion.chunk",)"
            R"("usage":{"completion_tokens":0,"prompt_tokens":1,"total_tokens":0}})");
}

// Kept `created` 9 and `model` "kept" replace the written ones, and a kept null finish_reason
// replaces "stop". The kept `delta` of 7 is left out, and each name appears once.
TEST(RenderChunk, KeptMembersNamedLikeWrittenOnesReplaceThemAndAreNeverWrittenTwice) {
  GatewayChunk c = neutral_chunk({choice({text("a")})});
  c.choices[0].finish_reason = gateway::FinishReason{FinishKind::Stop, "stop"};
  c.choices[0].extras = kept_extras(R"({"finish_reason":null,"delta":7})");
  c.extras = kept_extras(R"({"created":9,"x":1,"model":"kept"})");
  EXPECT_EQ(rendered(c),
            R"({"id":"msg_1","choices":[{"delta":{"content":"a"},"finish_reason":null,"index":0}],)"
            R"("created":9,"model":"kept","object":"chat.completion.chunk","x":1})");
}

}  // namespace
}  // namespace corvane::openai
