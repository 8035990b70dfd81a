/*
 * Tests the translation of streamed Anthropic message events into gateway chunks. Each JSON event
 * string is parsed by parse_stream_event and passed to stream_event_to_chunk together with one
 * MessageStreamState that the test carries across the whole stream. The resulting chunks are
 * checked for their parts, finish reasons, kept extras and usage. The state gets the reply's id,
 * model and prompt counts from message_start, and message_stop hands out any gathered usage. One
 * test also feeds the chunks through render_openai_chunk with a single ToolCallNumbering, to check
 * the tool call indexes the caller finally sees.
 */
#include "gateway/anthropic/api/messages/stream_translation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anthropic_translate/anthropic_fixtures.h"
#include "gateway/openai_compat/api/chat_completions/chunk_translation.h"
#include "gateway/types/tool_call_numbering.h"
#include "json/writer.h"

namespace corvane::anthropic {
namespace {

using namespace fixtures;
using gateway::ContentDelta;
using gateway::FinishKind;
using gateway::GatewayChunk;

// Parses with a fresh reader status on each call and throws on a parse error, so a malformed
// fixture fails the test loudly instead of quietly converting to nothing.
MessageStreamEvent event_of(std::string_view data) {
  StreamReaderStatus status{.provider = "anthropic", .failed = false, .finished = false};
  auto event = parse_stream_event(status, data);
  if (!event) throw std::invalid_argument("test event does not read: " + event.error().to_string());
  return std::move(*event);
}

// Parsing and converting in one step; the caller owns `state` and passes the same one for every
// event of a stream, so the order of calls matters.
std::optional<GatewayChunk> convert(std::string_view data, MessageStreamState& state) {
  return stream_event_to_chunk(event_of(data), state);
}

// Gives the JSON text kept under the ANTHROPIC key, or an empty string when nothing was kept, so
// comparing with "" tests that nothing was kept.
std::string kept(const gateway::Extras& extras) {
  const auto entry = extras.find(gateway::ANTHROPIC);
  return entry == extras.end() ? "" : json::to_string(entry->second);
}

// Counts used by later usage checks: input 25, cache read 10, no cache write. Prompt tokens come
// out as 25 + 10 = 35, and with output 7 from a later message_delta the total is 42.
const char* const kStart =
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude",)"
    R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,)"
    R"("cache_creation_input_tokens":null,"cache_read_input_tokens":10,"output_tokens":1}}})";

// Builds an expected tool call part. Only the opening fragment of a block has an id, so call_type
// "tool_use" is set just when an id is given; later fragments carry only arguments.
ContentDelta tool_fragment(std::uint32_t index, std::optional<std::string> id, std::optional<std::string> name,
                           std::optional<std::string> arguments) {
  return {ContentDelta::ToolCall{.id = id,
                                 .call_type = id ? std::optional<std::string>("tool_use") : std::nullopt,
                                 .name = std::move(name),
                                 .arguments = std::move(arguments),
                                 .index = index}};
}

// Of the 18 events, the four content_block_stop events and the ping make no chunk, leaving 13.
TEST(StreamEventToChunk, AScriptedStreamThroughToTheCaller) {
  const std::vector<std::string> events = {
      kStart,
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Two lookups."}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2ln"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Checking."}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_a","name":"lookup","input":{}}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"a\"}"}})",
      R"({"type":"content_block_stop","index":2})",
      R"({"type":"ping"})",
      R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_b","name":"lookup","input":{}}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"q\":\"b\"}"}})",
      R"({"type":"content_block_stop","index":3})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":7}})",
      R"({"type":"message_stop"})",
  };
  MessageStreamState state;
  // Without this, message_stop would make no chunk and the last, usage-only chunk would be
  // missing.
  state.include_usage = true;
  std::vector<GatewayChunk> chunks;
  for (const std::string& e : events) {
    if (std::optional<GatewayChunk> chunk = convert(e, state)) chunks.push_back(std::move(*chunk));
  }
  ASSERT_EQ(chunks.size(), 13U);

  // The parts, in order, and every chunk carrying the reply's id and model.
  const std::vector<std::vector<ContentDelta>> parts = {
      {},
      {{ContentDelta::Reasoning{.text = "", .provenance = "anthropic"}}},
      {{ContentDelta::Reasoning{.text = "Two lookups.", .provenance = "anthropic"}}},
      {{ContentDelta::Raw{value_of(R"({"type":"signature_delta","signature":"c2ln"})")}}},
      {{ContentDelta::Text{""}}},
      {{ContentDelta::Text{"Checking."}}},
      {tool_fragment(2, "toolu_a", "lookup", {})},
      {tool_fragment(2, {}, {}, R"({"q":)")},
      {tool_fragment(2, {}, {}, R"("a"})")},
      {tool_fragment(3, "toolu_b", "lookup", {})},
      {tool_fragment(3, {}, {}, R"({"q":"b"})")},
      {},
  };
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].id, "msg_1") << i;
    EXPECT_EQ(chunks[i].model, "claude") << i;
    EXPECT_FALSE(chunks[i].created.has_value()) << i;
    EXPECT_FALSE(chunks[i].snapshot.has_value()) << i;
    // `parts` covers chunks 0 to 11, where chunk 0 is message_start and chunk 11 is message_delta,
    // both with empty parts; chunk 12 carries only usage and has no choices.
    if (i < parts.size()) {
      ASSERT_EQ(chunks[i].choices.size(), 1U) << i;
      EXPECT_EQ(chunks[i].choices[0].parts, parts[i]) << i;
    }
  }
  EXPECT_EQ(chunks[0].choices[0].role, gateway::Role::Assistant);
  EXPECT_TRUE(chunks[0].choices[0].message_extras.empty());
  // The whole message from message_start is kept at the chunk level, not on the choice.
  EXPECT_TRUE(kept(chunks[0].extras).starts_with(R"({"message":{"id":"msg_1","type":"message")"));
  // The signature delta has no gateway part of its own, so it travels as Raw, and the event's
  // members other than its type stay on the choice.
  EXPECT_EQ(kept(chunks[3].choices[0].message_extras),
            R"({"index":0,"delta":{"type":"signature_delta","signature":"c2ln"}})");
  EXPECT_EQ(kept(chunks[6].choices[0].message_extras),
            R"({"index":2,"content_block":{"type":"tool_use","id":"toolu_a","name":"lookup","input":{}}})");
  // stop_reason "tool_use" maps to ToolCalls, and the provider's own text is kept beside it.
  EXPECT_EQ(chunks[11].choices[0].finish_reason, (gateway::FinishReason{FinishKind::ToolCalls, "tool_use"}));
  EXPECT_EQ(kept(chunks[11].choices[0].extras), R"({"stop_sequence":null})");
  EXPECT_EQ(kept(chunks[11].extras), R"({"usage":{"output_tokens":7}})");
  // Usage is held back from the message_delta chunk and handed out only on message_stop.
  EXPECT_FALSE(chunks[11].usage.has_value());
  ASSERT_TRUE(chunks[12].usage.has_value());
  EXPECT_TRUE(chunks[12].choices.empty());

  // Through the caller's chunk renderer, with the stream's one numbering.
  gateway::ToolCallNumbering numbering;
  std::vector<openai::CreateChatCompletionStreamResponse> out;
  for (const GatewayChunk& chunk : chunks) {
    // The render is given the creation time, since GatewayChunk has none; value() throws if a
    // render fails.
    out.push_back(openai::render_openai_chunk(chunk, "anthropic", numbering, 1700000000).value());
  }
  // Only meaningful for chunks 6 to 10, the tool call chunks, which each have one choice with one
  // call.
  const auto call_of = [&](std::size_t i) { return (*out[i].choices[0]->delta.tool_calls)[0]; };
  EXPECT_EQ(call_of(6).index, 0U);
  EXPECT_EQ(call_of(6).type, "function");
  EXPECT_EQ(call_of(6).id, "toolu_a");
  EXPECT_EQ(call_of(8).index, 0U);
  EXPECT_EQ(call_of(9).index, 1U);
  EXPECT_EQ(call_of(9).type, "function");
  EXPECT_EQ(call_of(10).index, 1U);
  EXPECT_EQ(*call_of(10).function->arguments, R"({"q":"b"})");
  std::string usage_chunk;
  out.back().write_json(usage_chunk);
  // prompt_tokens 35 = 25 input + 10 cache read, completion 7, total 42; cached_tokens repeats the
  // 10 cache-read tokens.
  EXPECT_EQ(usage_chunk,
            R"({"id":"msg_1","choices":[],"created":1700000000,"model":"claude","object":"chat.completion.chunk",)"
            R"("usage":{"completion_tokens":7,"prompt_tokens":35,"total_tokens":42,)"
            R"("prompt_tokens_details":{"cached_tokens":10}}})");
}

TEST(StreamEventToChunk, ManyUnknownMembersAreKeptInTheirOrder) {
  using openai::fixtures::many_members;
  using openai::fixtures::many_members_after_take;
  using openai::fixtures::many_members_read;
  // Reading an event or a delta takes its "type" out from the front, so the
  // last member stands there now; the message is a plain record and keeps its order.
  MessageStreamState state;
  std::optional<GatewayChunk> chunk = convert(
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude",)"
      R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2)" +
          many_members("u") + "}" + many_members("m") + "}" + many_members("e") + "}",
      state);
  ASSERT_TRUE(chunk.has_value());
  // The message's known members come out in the record's own order, so "model" follows "content"
  // here although it comes before it in the input.
  EXPECT_EQ(kept(chunk->extras),
            R"({"message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"claude",)"
            R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2)" +
                many_members_read("u") + "}" + many_members_read("m") + "}" + many_members_after_take("e") + "}");

  chunk = convert(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi")" +
                      many_members("d") + "}" + many_members("e") + "}",
                  state);
  ASSERT_TRUE(chunk.has_value());
  ASSERT_EQ(chunk->choices.size(), 1U);
  // Both the delta and the event have their "type" taken out when read, so the unknown members of
  // each are expected in the after-take order.
  EXPECT_EQ(kept(chunk->choices[0].message_extras),
            R"({"index":0,"delta":{"type":"text_delta","text":"hi")" + many_members_after_take("d") + "}" +
                many_members_after_take("e") + "}");
}

// A server_tool_use block and its input deltas are not client tool calls, so the later tool_use
// block at index 2 is numbered 0.
TEST(StreamEventToChunk, OnlyAClientToolCallStreamsAsAToolCall) {
  const std::vector<std::string> events = {
      kStart,
      R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"query\":\"x\"}"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[]}})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"lookup","input":{}}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
  };
  MessageStreamState state;
  gateway::ToolCallNumbering numbering;
  // Gathers every rendered tool call over the stream; only the start of toolu_1 and its "{}"
  // arguments should appear.
  std::vector<openai::ChatCompletionMessageToolCallChunk> calls;
  std::vector<GatewayChunk> chunks;
  for (const std::string& e : events) {
    std::optional<GatewayChunk> chunk = convert(e, state);
    if (!chunk) continue;
    const auto rendered = openai::render_openai_chunk(*chunk, "anthropic", numbering, 1).value();
    for (const auto& choice : rendered.choices) {
      if (!choice->delta.tool_calls) continue;
      calls.insert(calls.end(), choice->delta.tool_calls->begin(), choice->delta.tool_calls->end());
    }
    chunks.push_back(std::move(*chunk));
  }
  // The server tool's input arrives whole, as a raw fragment.
  EXPECT_EQ(chunks[2].choices[0].parts[0],
            (ContentDelta{ContentDelta::Raw{value_of(R"({"type":"input_json_delta","partial_json":"{\"query\":\"x\"}"})")}}));
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].index, 0U);
  EXPECT_EQ(calls[0].id, "toolu_1");
  EXPECT_EQ(calls[0].type, "function");
  EXPECT_EQ(calls[1].index, 0U);
  EXPECT_EQ(*calls[1].function->arguments, "{}");
}

// A repeated content_block_start for the same index must not add a second entry, however often it
// comes.
TEST(StreamEventToChunk, ABlockStartedAgainAsAToolCallIsHeldOnce) {
  MessageStreamState state;
  ASSERT_TRUE(convert(kStart, state));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(convert(R"({"type":"content_block_start","index":7,"content_block":{"type":"tool_use","id":"toolu_1","name":"lookup","input":{}}})",
                        state));
  }
  EXPECT_EQ(state.tool_use_blocks.size(), 1U);
}

TEST(StreamEventToChunk, UsageIsGatheredOnlyWhenAskedAndHandedOutOnce) {
  const char* const delta = R"({"type":"message_delta","delta":{},"usage":{"output_tokens":7}})";
  const char* const stop = R"({"type":"message_stop"})";

  // With include_usage off, message_delta still makes a chunk but gathers nothing, and
  // message_stop makes none.
  MessageStreamState off;
  ASSERT_TRUE(convert(kStart, off).has_value());
  ASSERT_TRUE(convert(delta, off).has_value());
  EXPECT_FALSE(off.pending_usage.has_value());
  EXPECT_FALSE(convert(stop, off).has_value());

  MessageStreamState on;
  on.include_usage = true;
  ASSERT_TRUE(convert(kStart, on).has_value());
  // An empty delta gives no finish reason and keeps nothing on the choice.
  const std::optional<GatewayChunk> no_reason = convert(delta, on);
  ASSERT_TRUE(no_reason.has_value());
  EXPECT_FALSE(no_reason->choices[0].finish_reason.has_value());
  EXPECT_TRUE(no_reason->choices[0].extras.empty());
  std::optional<GatewayChunk> last = convert(stop, on);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->choices.empty());
  // cache_write_tokens stays unset because kStart's cache_creation_input_tokens is null.
  EXPECT_EQ(last->usage, (gateway::GatewayUsage{.prompt_tokens = 35,
                                                .completion_tokens = 7,
                                                .total_tokens = 42,
                                                .reasoning_tokens = {},
                                                .cached_tokens = 10,
                                                .cache_write_tokens = {},
                                                .extras = {}}));
  // Usage is handed out once, so a second message_stop makes nothing.
  EXPECT_FALSE(convert(stop, on).has_value());

  // The event's counts win when they are numbers; the second message_delta replaces the first.
  convert(R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":1,"input_tokens":null}})", on);
  const std::optional<GatewayChunk> stopped = convert(
      R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":2,"input_tokens":3,"cache_creation_input_tokens":4}})",
      on);
  EXPECT_EQ(kept(stopped->choices[0].extras), R"({"stop_reason":null})");
  EXPECT_EQ(kept(stopped->extras), R"({"usage":{"output_tokens":2,"input_tokens":3,"cache_creation_input_tokens":4}})");
  last = convert(stop, on);
  // The later events gather usage again on top of kStart's counts: prompt 3 input + 10 cache read
  // + 4 cache write = 17, and the total is 17 + 2 output = 19. The output of 2 shows that the
  // second delta replaced the first one's 1.
  EXPECT_EQ(last->usage->prompt_tokens, 17U);
  EXPECT_EQ(last->usage->total_tokens, 19U);
  EXPECT_EQ(last->usage->cache_write_tokens, 4U);

  // Without message_start: no prompt count, and chunks with an empty id and model.
  MessageStreamState fresh;
  fresh.include_usage = true;
  const std::optional<GatewayChunk> early =
      convert(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})", fresh);
  EXPECT_EQ(early->id, "");
  EXPECT_EQ(early->model, "");
  convert(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":5,"cache_read_input_tokens":2}})", fresh);
  last = convert(stop, fresh);
  EXPECT_EQ(last->usage, (gateway::GatewayUsage{.prompt_tokens = {},
                                                .completion_tokens = 5,
                                                .total_tokens = {},
                                                .reasoning_tokens = {},
                                                .cached_tokens = 2,
                                                .cache_write_tokens = {},
                                                .extras = {}}));
}

TEST(StreamEventToChunk, OtherEvents) {
  MessageStreamState state;
  convert(kStart, state);
  EXPECT_FALSE(convert(R"({"type":"ping"})", state).has_value());
  EXPECT_FALSE(convert(R"({"type":"content_block_stop","index":0})", state).has_value());

  // An event of unknown type makes a chunk with no choices, and the whole event, type included, is
  // kept under "event".
  const std::optional<GatewayChunk> unknown = convert(R"({"type":"telemetry","n":1})", state);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->choices.empty());
  EXPECT_EQ(kept(unknown->extras), R"({"event":{"type":"telemetry","n":1}})");

  // A redacted_thinking block passes through as a Raw part, and the event's unknown member "x" is
  // kept with its index and block.
  const std::optional<GatewayChunk> redacted = convert(
      R"({"type":"content_block_start","index":4,"content_block":{"type":"redacted_thinking","data":"zz"},"x":1})", state);
  EXPECT_EQ(redacted->choices[0].parts[0],
            (ContentDelta{ContentDelta::Raw{value_of(R"({"type":"redacted_thinking","data":"zz"})")}}));
  EXPECT_EQ(kept(redacted->choices[0].message_extras),
            R"({"index":4,"content_block":{"type":"redacted_thinking","data":"zz"},"x":1})");

  // A later message_start replaces the stream's id, and role "user" maps to User with nothing
  // kept.
  const std::optional<GatewayChunk> user = convert(
      R"({"type":"message_start","message":{"id":"m2","type":"message","role":"user","model":"c","content":[],)"
      R"("usage":{"input_tokens":1,"output_tokens":0}}})",
      state);
  EXPECT_EQ(user->choices[0].role, gateway::Role::User);
  EXPECT_TRUE(user->choices[0].message_extras.empty());
  EXPECT_EQ(state.id, "m2");
  // An unknown role falls back to User, and the provider's role text is kept on the choice.
  const std::optional<GatewayChunk> other = convert(
      R"({"type":"message_start","message":{"id":"m3","type":"message","role":"critic","model":"c","content":[],)"
      R"("usage":{"input_tokens":1,"output_tokens":0}}})",
      state);
  EXPECT_EQ(other->choices[0].role, gateway::Role::User);
  EXPECT_EQ(kept(other->choices[0].message_extras), R"({"role":"critic"})");
}

}  // namespace
}  // namespace corvane::anthropic
