/*
 * Checks how CreateChatCompletionStreamResponse reads one streamed chunk through from_json, which
 * takes a provider name and turns any fault into a decode error for that provider. It also checks
 * how a chunk is written back, as text or as a json::Value. A table of rows covers member order,
 * null handling and faults. Further tests hold choices and delta tool call pieces to 10000 records
 * each and across a whole chunk, compare a golden fixture byte for byte, and show that reading
 * from a parsed value gives the same chunk as reading from text.
 */
#include "gateway/openai_compat/api/chat_completions/stream.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "openai_compat/wire_testing.h"

namespace corvane::openai {
namespace {

using testing::fixture;
using testing::Row;

// Reads as provider "openai" and either writes the chunk back or returns the error's text, which
// carries the kDecode prefix ahead of the parser's message.
std::string outcome(std::string_view payload) {
  auto chunk = CreateChatCompletionStreamResponse::from_json("openai", payload);
  if (!chunk) return chunk.error().to_string();
  std::string out;
  chunk->write_json(out);
  return out;
}

// Same layout as a reply: the required members in written order, with `rest` appended after object
// and starting with a comma.
std::string chunk(std::string_view rest, std::string_view choices = "[]") {
  return R"({"id":"i","choices":)" + std::string(choices) + R"(,"created":1,"model":"m","object":"o")" +
         std::string(rest) + "}";
}

// A chunk with one choice holding `delta`.
std::string with_delta(std::string_view delta, std::string_view choice_rest = "") {
  return chunk("", R"([{"delta":)" + std::string(delta) + R"(,"index":0)" + std::string(choice_rest) + "}]");
}

// The same chunk as written back.
std::string written(std::string_view delta) {
  // The writer always emits finish_reason between delta and index, as null when the chunk had
  // none, so a with_delta chunk's expected form differs from its input there.
  return chunk("", R"([{"delta":)" + std::string(delta) + R"(,"finish_reason":null,"index":0}])");
}

// The prefix the error text carries for provider "openai", as the rows' expected strings show.
constexpr std::string_view kDecode = "could not decode openai response: ";

TEST(ChatCompletionChunk, ReadsAndWritesByTheMemberClasses) {
  const std::string fault(kDecode);
  // "{}" reports its missing id at column 2, after the closing brace is read. Unknown top-level
  // members keep their first-seen order after the known ones: z, then a, behind usage. In a delta,
  // content and refusal keep null, while role, function_call and tool_calls drop it, and a
  // function_call whose only member is a null name is written as an empty object. A tool call
  // piece needs only index; its other members are optional and written in a fixed order.
  const Row rows[] = {
      {"{}", fault + "missing field `id` at line 1 column 2"},
      {R"({"object":"o","usage":null,"x":0,"model":"m","created":1,"service_tier":"s","choices":[],"id":"i"})",
       chunk(R"(,"service_tier":"s","usage":null,"x":0)")},
      {R"({"id":"i","choices":[],"created":1,"object":"o"})",
       fault + "missing field `model` at line 1 column 48"},
      {chunk("", "[{}]"), fault + "missing field `delta` at line 1 column 23"},
      {"", fault + "EOF while parsing a value at line 1 column 0"},
      {"[]",
       fault +
           "invalid type: sequence, expected struct CreateChatCompletionStreamResponse at line 1 column 0"},
      {chunk("") + "{}", fault + "trailing characters at line 1 column 61"},
      // Choices: finish_reason always written, null when missing.
      {chunk("", R"([{"index":0,"delta":{}},{"finish_reason":null,"delta":{},"index":1,"logprobs":null}])"),
       chunk(
           "",
           R"([{"delta":{},"finish_reason":null,"index":0},{"delta":{},"finish_reason":null,"index":1,"logprobs":null}])")},
      {with_delta("null"),
       fault + "invalid type: null, expected struct ChatCompletionStreamResponseDelta at line 1 column 34"},
      {with_delta("{}", R"(,"index":1)"), fault + "duplicate field `index` at line 1 column 50"},
      {chunk("", R"([{"delta":{},"index":-1}])"),
       fault + "invalid value: integer `-1`, expected u32 at line 1 column 43"},
      {chunk("", R"([{"delta":{},"index":0,"finish_reason":1}])"),
       fault + "invalid type: integer `1`, expected a string at line 1 column 60"},
      {chunk("", "[[]]"), fault + "invalid type: sequence, expected struct StreamChoice at line 1 column 21"},
      // Deltas: content and refusal keep null, role and function_call drop it.
      {with_delta(R"({"content":null,"role":null,"refusal":null,"function_call":null,"tool_calls":null})"),
       written(R"({"content":null,"refusal":null})")},
      {with_delta(
           R"({"role":"assistant","tool_calls":[],"refusal":"no","function_call":{"name":null},"content":"hi","x":1})"),
       written(
           R"({"content":"hi","function_call":{},"refusal":"no","role":"assistant","tool_calls":[],"x":1})")},
      {with_delta(R"({"content":"a","content":"b"})"),
       fault + "duplicate field `content` at line 1 column 54"},
      {with_delta(R"({"function_call":[]})"),
       fault + "invalid type: sequence, expected struct DeltaFunctionCall at line 1 column 47"},
      {with_delta(R"({"role":5})"), fault + "invalid type: integer `5`, expected a string at line 1 column 39"},
      {with_delta(R"({"tool_calls":{}})"),
       fault + "invalid type: map, expected a sequence at line 1 column 44"},
      // Tool call chunks.
      {with_delta(R"({"tool_calls":[{"index":0}]})"), written(R"({"tool_calls":[{"index":0}]})")},
      {with_delta(
           R"({"tool_calls":[{"type":"function","function":{"arguments":"{","k":1},"id":"c","index":2,"u":0}]})"),
       written(
           R"({"tool_calls":[{"index":2,"id":"c","function":{"arguments":"{","k":1},"type":"function","u":0}]})")},
      {with_delta(R"({"tool_calls":[{"id":"c"}]})"), fault + "missing field `index` at line 1 column 55"},
      {with_delta(R"({"tool_calls":[{"index":0,"function":"f"}]})"),
       fault + R"(invalid type: string "f", expected struct ToolCallChunkFunction at line 1 column 70)"},
      {with_delta(R"({"tool_calls":[1]})"), fault + "invalid type: integer `1`, expected struct "
                                                    "ChatCompletionMessageToolCallChunk at line 1 column 46"},
      // Top-level three-state and optional members.
      {chunk(R"(,"usage":null,"system_fingerprint":null,"service_tier":null,"moderation":null)"),
       chunk(R"(,"moderation":null,"service_tier":null,"usage":null)")},
      {chunk(
           R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"completion_tokens_details":null})"),
       chunk(R"(,"usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3})")},
      {chunk(R"(,"z":1,"usage":null,"a":2)"), chunk(R"(,"usage":null,"z":1,"a":2)")},
  };
  // The given text is streamed on failure to identify the row.
  for (const Row& row : rows) EXPECT_EQ(outcome(row.given), row.want) << row.given;
}

TEST(ChatCompletionChunk, FailuresAreDecodeErrorsNamingTheProvider) {
  // The provider passed in is the one the error names.
  auto chunk = CreateChatCompletionStreamResponse::from_json("mistral", R"({"id":"i"})");
  ASSERT_FALSE(chunk);
  ASSERT_EQ(chunk.error().kind(), gateway::Error::Kind::Decode);
  // The stored message carries no prefix; the prefix seen in the rows appears only once the error
  // is turned to text. Column 10 is the length of {"id":"i"}, which is read to its closing brace
  // before choices is found missing.
  EXPECT_EQ(chunk.error(),
            gateway::Error(gateway::Error::Decode{"mistral", "missing field `choices` at line 1 column 10"}));
}

// Far beyond any real chunk: one of more than 10000 choices is a decode
// failure naming the limit.
TEST(ChatCompletionChunk, ChoicesAreReadUpToTheirLimit) {
  const auto chunk_of = [](std::size_t n) {
    std::string choices = "[";
    // Every choice repeats index 0, yet the at-limit chunk still reads, so repeated choice indexes
    // are not refused.
    for (std::size_t i = 0; i < n; ++i) choices += std::string(i > 0 ? "," : "") + R"({"delta":{},"index":0})";
    return chunk("", choices + "]");
  };
  auto read = CreateChatCompletionStreamResponse::from_json("openai", chunk_of(10'000));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->choices.size(), 10'000U);
  auto refused = CreateChatCompletionStreamResponse::from_json("openai", chunk_of(10'001));
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), gateway::Error::Kind::Decode);
  // The text is searched rather than compared because to_string adds the provider prefix.
  EXPECT_NE(refused.error().to_string().find("`choices` holds more than its limit of 10000 elements"),
            std::string::npos)
      << refused.error().to_string();
}

// A chunk's delta tool call pieces count together across its choices.
TEST(ChatCompletionChunk, ToolCallPiecesAreBoundedForTheWholeChunk) {
  // Builds two choices whose deltas hold `first` and `second` pieces. 5000 and 5000 make 10000 and
  // pass, while 5000 and 5001 exceed the chunk-wide total even though each delta stays under its
  // own limit.
  const auto chunk_of = [](std::size_t first, std::size_t second) {
    std::string choices = "[";
    for (const std::size_t n : {first, second}) {
      std::string calls = "[";
      for (std::size_t i = 0; i < n; ++i) calls += std::string(i > 0 ? "," : "") + R"({"index":0})";
      // A size above one means a choice already follows the bracket, so a comma goes first.
      choices += std::string(choices.size() > 1 ? "," : "") + R"({"delta":{"tool_calls":)" + calls + R"(]},"index":0})";
    }
    return chunk("", choices + "]");
  };
  auto read = CreateChatCompletionStreamResponse::from_json("openai", chunk_of(5'000, 5'000));
  ASSERT_TRUE(read) << read.error().to_string();
  auto refused = CreateChatCompletionStreamResponse::from_json("openai", chunk_of(5'000, 5'001));
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), gateway::Error::Kind::Decode);
  EXPECT_NE(refused.error().to_string().find("`tool_calls` takes the lists read past their limit of 10000 elements in all"),
            std::string::npos)
      << refused.error().to_string();
}

// A delta's tool call pieces hold at most 10000 records, whatever their
// indexes; one more is a decode failure naming the member and the limit.
TEST(ChatCompletionChunk, ADeltasToolCallsAreReadUpToTheirLimit) {
  // With distinct false every piece has index 0; with true the indexes run from 0 to n-1. The
  // count stays 10000 either way, so pieces sharing an index are not merged, and the limit counts
  // records, not indexes.
  for (const bool distinct : {false, true}) {
    const auto chunk_of = [&](std::size_t n) {
      std::string calls = "[";
      for (std::size_t i = 0; i < n; ++i) {
        calls += std::string(i > 0 ? "," : "") + R"({"index":)" + std::to_string(distinct ? i : 0) + "}";
      }
      return with_delta(R"({"tool_calls":)" + calls + "]}");
    };
    auto read = CreateChatCompletionStreamResponse::from_json("openai", chunk_of(10'000));
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_TRUE(read->choices[0]->delta.tool_calls);
    EXPECT_EQ(read->choices[0]->delta.tool_calls->size(), 10'000U);
    auto refused = CreateChatCompletionStreamResponse::from_json("openai", chunk_of(10'001));
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().kind(), gateway::Error::Kind::Decode);
    EXPECT_NE(refused.error().to_string().find("`tool_calls` holds more than its limit of 10000 elements"),
              std::string::npos)
        << refused.error().to_string();
  }
}

TEST(ChatCompletionChunk, GoldenChunkRoundTripsByteForByte) {
  // Round trips the fixture through text and through a value; usage stays a held null rather than
  // an absent member.
  const std::string golden = fixture("golden_chunk.json");
  EXPECT_EQ(outcome(golden), golden);
  auto read = CreateChatCompletionStreamResponse::from_json("openai", golden);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->usage.is_null());
  EXPECT_EQ(json::to_string(json::to_value(*read)), golden);

  const ChatCompletionStreamResponseDelta& delta = read->choices[0]->delta;
  // Two dereferences reach the call, and its unknown `x` is written after arguments and name.
  EXPECT_EQ(json::to_string(DeltaFunctionCall::to_value(**delta.function_call)),
            R"({"arguments":"{\"a\"","name":"legacy","x":0})");
  EXPECT_EQ(
      json::to_string(ChatCompletionMessageToolCallChunk::to_value(delta.tool_calls->at(0))),
      R"({"index":0,"id":"call_1","function":{"arguments":"{","name":"f","y":[]},"type":"function","z":true})");
  // The second piece carried only its index, and nothing else is written for it.
  EXPECT_EQ(json::to_string(ChatCompletionMessageToolCallChunk::to_value(delta.tool_calls->at(1))),
            R"({"index":1})");
}

// Choices and a delta's rare members are held out of line; read from a value
// as from text, present or absent, they come back as they were.
TEST(ChatCompletionChunk, ReadsFromAValueAsFromText) {
  const std::string golden = fixture("golden_chunk.json");
  auto value = json::parse(golden);
  ASSERT_TRUE(value);
  auto read = json::from_value<CreateChatCompletionStreamResponse>(*value);
  ASSERT_TRUE(read);
  EXPECT_EQ(json::to_string(json::to_value(*read)), golden);
  auto text_read = CreateChatCompletionStreamResponse::from_json("openai", golden);
  ASSERT_TRUE(text_read);
  // The chunks read both ways compare equal as whole structures, not only in their written form.
  EXPECT_EQ(*read, *text_read);

  auto bare = json::parse(with_delta(R"({"content":"a"})"));
  ASSERT_TRUE(bare);
  // For a delta holding only content, the rare members stay empty after a value read, and the
  // written form gains only the null finish_reason.
  read = json::from_value<CreateChatCompletionStreamResponse>(*bare);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->choices.size(), 1U);
  EXPECT_FALSE(read->choices[0]->delta.role);
  EXPECT_FALSE(read->choices[0]->delta.function_call);
  EXPECT_EQ(json::to_string(json::to_value(*read)), written(R"({"content":"a"})"));

  auto wrong = json::parse(with_delta(R"({"role":5})"));
  ASSERT_TRUE(wrong);
  read = json::from_value<CreateChatCompletionStreamResponse>(*wrong);
  ASSERT_FALSE(read);
  // A value read gives the bare message: no position, and no provider prefix, since from_value
  // does not pass through from_json.
  EXPECT_EQ(read.error().to_string(), "invalid type: integer `5`, expected a string");
}

TEST(ChatCompletionChunk, ToValueLetsUnknownNamesReplaceKnownOnes) {
  ChatCompletionMessageToolCallChunk piece;
  // The unknown `index` replaces the known 3 in the value form, so only "x" is written.
  piece.index = 3;
  piece.unknown_fields.insert("index", json::Value("x"));
  EXPECT_EQ(json::to_string(ChatCompletionMessageToolCallChunk::to_value(piece)), R"({"index":"x"})");
  DeltaFunctionCall call;
  call.name = "f";
  // With arguments unset, the known member is not written, so the unknown `arguments` is added
  // after name rather than replacing anything.
  call.unknown_fields.insert("arguments", json::Value(1));
  EXPECT_EQ(json::to_string(DeltaFunctionCall::to_value(call)), R"({"name":"f","arguments":1})");
}

}  // namespace
}  // namespace corvane::openai
