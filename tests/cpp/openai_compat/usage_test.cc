/*
 * Tests how CompletionUsage and its completion and prompt detail records are read and written. The
 * three counts are u32 and required. Null detail members are dropped, while empty detail objects
 * and unknown members are kept after the known ones. Faults give the reader's message and
 * position. round_trip drives the table; other tests show that a null usage is dropped from a
 * whole reply but kept in a stream chunk, and that value and text writers agree, a null usage
 * included.
 */
#include "gateway/openai_compat/api/chat_completions/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "openai_compat/wire_testing.h"

namespace corvane::openai {
namespace {

using testing::round_trip;
using testing::Row;

// A usage whose three counts are 1, 2 and 3, then `rest`.
std::string usage(std::string_view rest) {
  // The counts come first, in the order the writer uses, so expected outputs can reuse this helper
  // with the same `rest`.
  return R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3)" + std::string(rest) + "}";
}

// total_tokens is not checked against the other counts: 99 is kept although 1 + 2 = 3. 4294967296
// is one past the largest u32, and negative numbers, floats, null and strings are each refused
// with their own message.
TEST(Usage, ReadsAndWritesByTheMemberClasses) {
  const Row rows[] = {
      {R"({"total_tokens":99,"prompt_tokens":2,"completion_tokens":1})",
       R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":99})"},
      {R"({"completion_tokens":1})", "missing field `prompt_tokens` at line 1 column 23"},
      {usage(R"(,"completion_tokens_details":null,"prompt_tokens_details":null)"), usage("")},
      {usage(R"(,"completion_tokens_details":{},"prompt_tokens_details":{})"),
       usage(R"(,"completion_tokens_details":{},"prompt_tokens_details":{})")},
      {usage(
           R"(,"prompt_tokens_details":{"reasoning_tokens":4,"cached_tokens":null,"audio_tokens":1},"x":0)"),
       usage(R"(,"prompt_tokens_details":{"audio_tokens":1,"reasoning_tokens":4},"x":0)")},
      {usage(
           R"(,"completion_tokens_details":{"z":[],"rejected_prediction_tokens":4,"reasoning_tokens":3,"audio_tokens":2,"accepted_prediction_tokens":1})"),
       usage(
           R"(,"completion_tokens_details":{"accepted_prediction_tokens":1,"audio_tokens":2,"reasoning_tokens":3,"rejected_prediction_tokens":4,"z":[]})")},
      {usage(R"(,"prompt_tokens_details":{"cache_write_tokens":5,"cached_tokens":6})"),
       usage(R"(,"prompt_tokens_details":{"cache_write_tokens":5,"cached_tokens":6})")},
      // Counts are u32.
      {R"({"completion_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"completion_tokens":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {R"({"completion_tokens":10.0})",
       "invalid type: floating point `10.0`, expected u32 at line 1 column 25"},
      {R"({"completion_tokens":null})", "invalid type: null, expected u32 at line 1 column 25"},
      {R"({"completion_tokens":"1"})", R"(invalid type: string "1", expected u32 at line 1 column 24)"},
      {usage(R"(,"prompt_tokens_details":{"cached_tokens":-3})"),
       "invalid value: integer `-3`, expected u32 at line 1 column 101"},
      {usage(R"(,"completion_tokens_details":7)"),
       "invalid type: integer `7`, expected struct CompletionTokensDetails at line 1 column 87"},
      {usage(R"(,"completion_tokens_details":{"audio_tokens":1,"audio_tokens":1})"),
       "duplicate field `audio_tokens` at line 1 column 118"},
      {"[]", "invalid type: sequence, expected struct CompletionUsage at line 1 column 0"},
  };
  // Streaming the given text onto a failure names the row that failed.
  for (const Row& row : rows) EXPECT_EQ(round_trip<CompletionUsage>(row.given), row.want) << row.given;
}

// The same null usage is treated differently by the two records. The reply drops it on writing,
// while the chunk writes it back. A chunk with no usage reads as absent, so the chunk tells absent
// apart from null.
TEST(Usage, ANullUsageIsDroppedFromAReplyAndKeptInAChunk) {
  const std::string head = R"({"id":"i","choices":[],"created":1,"model":"m","object":"o")";
  auto reply = CreateChatCompletionResponse::read_json(head + R"(,"usage":null})");
  ASSERT_TRUE(reply);
  std::string written;
  reply->write_json(written);
  EXPECT_EQ(written, head + "}");

  // The first argument is passed as a plain string and has no visible effect on the output checked
  // here.
  auto chunk = CreateChatCompletionStreamResponse::from_json("p", head + R"(,"usage":null})");
  ASSERT_TRUE(chunk);
  written.clear();
  chunk->write_json(written);
  EXPECT_EQ(written, head + R"(,"usage":null})");
  chunk = CreateChatCompletionStreamResponse::from_json("p", head + "}");
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->usage.is_absent());
}

// Text written by write_json must equal the text of to_value. Each detail record's own to_value
// writes only the count it was given.
TEST(Usage, ValueAndTextFormsAgree) {
  auto read = json::from_json<CompletionUsage>(usage(
      R"(,"completion_tokens_details":{"reasoning_tokens":5},"prompt_tokens_details":{"cached_tokens":20},"k":1)"));
  ASSERT_TRUE(read);
  std::string text;
  CompletionUsage::write_json(*read, text);
  EXPECT_EQ(json::to_string(CompletionUsage::to_value(*read)), text);
  EXPECT_EQ(json::to_string(CompletionTokensDetails::to_value(*read->completion_tokens_details)),
            R"({"reasoning_tokens":5})");
  EXPECT_EQ(json::to_string(PromptTokensDetails::to_value(*read->prompt_tokens_details)),
            R"({"cached_tokens":20})");

  text.clear();
  // A null Tri writes the JSON literal null through both writers.
  CompletionUsage::write_json(json::Tri<CompletionUsage>::null(), text);
  EXPECT_EQ(text, "null");
  EXPECT_EQ(json::to_string(CompletionUsage::to_value(json::Tri<CompletionUsage>::null())), "null");
}

}  // namespace
}  // namespace corvane::openai
