#include "gateway/anthropic/api/messages/content_block.h"

#include <gtest/gtest.h>

#include <string>

#include "anthropic/wire_testing.h"
#include "gateway/anthropic/api/messages/message.h"

namespace corvane::anthropic {
namespace {

using testing::Row;
using testing::value_round_trip;

std::string round_trip(std::string_view text) { return value_round_trip(text, content_block_from_value); }

constexpr std::string_view kNoToolResultContent =
    "data did not match any variant of untagged enum ToolResultContent";

TEST(ContentBlock, EveryKindReadsAndWritesBack) {
  const Row rows[] = {
      {R"({"type":"text","text":""})", R"({"type":"text","text":""})"},
      {R"({"type":"text","text":"Hi","cache_control":{"type":"ephemeral"}})",
       R"({"type":"text","text":"Hi","cache_control":{"type":"ephemeral"}})"},
      {R"({"type":"text","text":"Hi","cache_control":null})",
       R"({"type":"text","text":"Hi","cache_control":null})"},
      {R"({"type":"image","source":{"type":"url","url":"u"},"cache_control":null})",
       R"({"type":"image","source":{"type":"url","url":"u"},"cache_control":null})"},
      {R"({"type":"image","source":{"type":"s3","bucket":"b"}})",
       R"({"type":"image","source":{"type":"s3","bucket":"b"}})"},
      {R"({"type":"document","source":{"type":"file","file_id":"f"},"title":null})",
       R"({"type":"document","source":{"type":"file","file_id":"f"},"title":null})"},
      {R"({"type":"document","title":"T","source":{"type":"text","media_type":"text/plain","data":"d"},"context":"c"})",
       R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"d"},"title":"T","context":"c"})"},
      {R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}})",
       R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}})"},
      {R"({"type":"tool_use","id":"t","name":"n","input":null})",
       R"({"type":"tool_use","id":"t","name":"n","input":null})"},
      {R"({"type":"tool_use","id":"t","name":"n","input":"{\"a\""})",
       R"({"type":"tool_use","id":"t","name":"n","input":"{\"a\""})"},
      {R"({"type":"tool_use","id":"t","name":"n","input":[1,2]})",
       R"({"type":"tool_use","id":"t","name":"n","input":[1,2]})"},
      {R"({"type":"tool_result","tool_use_id":"t"})", R"({"type":"tool_result","tool_use_id":"t"})"},
      {R"({"type":"tool_result","tool_use_id":"t","content":null,"is_error":null})",
       R"({"type":"tool_result","tool_use_id":"t"})"},
      {R"({"type":"tool_result","tool_use_id":"t","content":"","is_error":false})",
       R"({"type":"tool_result","tool_use_id":"t","content":"","is_error":false})"},
      {R"({"type":"tool_result","tool_use_id":"t","content":[],"cache_control":null})",
       R"({"type":"tool_result","tool_use_id":"t","content":[],"cache_control":null})"},
      {R"({"type":"thinking","thinking":"Let me see","signature":null})",
       R"({"type":"thinking","thinking":"Let me see"})"},
      {R"({"type":"thinking","thinking":"","signature":"EqQBCgIYAhIM","cache_control":{"type":"ephemeral"}})",
       R"({"type":"thinking","thinking":"","signature":"EqQBCgIYAhIM","cache_control":{"type":"ephemeral"}})"},
      {R"({"cache_control":null,"type":"redacted_thinking","data":"EmwKAhgBEgy3va3p"})",
       R"({"type":"redacted_thinking","data":"EmwKAhgBEgy3va3p","cache_control":null})"},
      // Kinds without a record, differently cased tags and the empty tag pass
      // through untouched.
      {R"({"id":"srvtoolu_1","type":"server_tool_use","name":"web_search","input":{"query":"q"}})",
       R"({"id":"srvtoolu_1","type":"server_tool_use","name":"web_search","input":{"query":"q"}})"},
      {R"({"type":"Text","text":"a"})", R"({"type":"Text","text":"a"})"},
      {R"({"text":"a","type":"TEXT"})", R"({"text":"a","type":"TEXT"})"},
      {R"({"type":"","z":1,"a":0})", R"({"type":"","z":1,"a":0})"},
      // Taking `type` out moves the last member into its place.
      {R"({"type":"text","text":"a","x1":1,"x2":2})", R"({"type":"text","text":"a","x2":2,"x1":1})"},
      {R"({"text":"a","x1":1,"x2":2,"type":"text"})", R"({"type":"text","text":"a","x1":1,"x2":2})"},
  };
  for (const Row& row : rows) EXPECT_EQ(round_trip(row.given), row.want) << row.given;
}

// A reply may hold millions of small text blocks: the other kinds are held out
// of line, so that a block costs its text record and little more, and a copy
// of one of them is a block of its own.
TEST(ContentBlock, TextBlocksCostLittleMoreThanTheirRecord) {
  EXPECT_LE(sizeof(ContentBlock), sizeof(TextBlock) + sizeof(void*));

  const std::string text = R"({"type":"thinking","thinking":"a","signature":"s"})";
  const ContentBlock original = content_block_from_value(json::parse(text).value()).value();
  ContentBlock copy = original;
  std::get<ContentBlock::Thinking>(copy)->thinking = "b";
  EXPECT_EQ(json::to_string(content_block_to_value(original)), text);
  EXPECT_EQ(json::to_string(content_block_to_value(copy)), R"({"type":"thinking","thinking":"b","signature":"s"})");
  EXPECT_NE(copy, original);
}

TEST(ContentBlock, Faults) {
  const Row rows[] = {
      {R"("text")", "missing field `type`"},
      {"3", "missing field `type`"},
      {R"({"text":"a"})", "missing field `type`"},
      {R"({"type":5})", "`type` must be a string naming the variant, found 5"},
      {R"({"type":null})", "`type` must be a string naming the variant, found null"},
      {R"({"type":{"k":"text"}})", R"(`type` must be a string naming the variant, found {"k":"text"})"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"tool_use"})", "missing field `id`"},
      {R"({"type":"tool_use","id":"t","name":"n"})", "missing field `input`"},
      {R"({"type":"tool_use","id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"tool_result","tool_use_id":"t","is_error":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"type":"image","source":"https://x"})", "missing field `type`"},
      {R"({"type":"image","source":{"type":"url"}})", "missing field `url`"},
      {R"({"type":"text","text":"a","cache_control":"ephemeral"})",
       R"(invalid type: string "ephemeral", expected struct CacheControl)"},
      {R"({"type":"redacted_thinking"})", "missing field `data`"},
  };
  for (const Row& row : rows) EXPECT_EQ(round_trip(row.given), row.want) << row.given;
}

TEST(ContentBlock, ToolResultContentNestsAndFailsAsOneUnion) {
  // Three tool results deep, with a kind without a record at the bottom.
  const std::string nested =
      R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"1"},)"
      R"({"type":"tool_result","tool_use_id":"b","content":[)"
      R"({"type":"tool_result","tool_use_id":"c","content":[{"type":"search_result","x":1},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}}]}],"is_error":true}]})";
  EXPECT_EQ(round_trip(nested), nested);

  const Row rows[] = {
      {R"({"type":"tool_result","tool_use_id":"t","content":{"type":"text","text":"a"}})",
       std::string(kNoToolResultContent)},
      {R"({"type":"tool_result","tool_use_id":"t","content":5})", std::string(kNoToolResultContent)},
      {R"({"type":"tool_result","tool_use_id":"t","content":["a"]})", std::string(kNoToolResultContent)},
      {R"({"type":"tool_result","tool_use_id":"t","content":[{"text":"a"}]})",
       std::string(kNoToolResultContent)},
      {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text"}]})",
       std::string(kNoToolResultContent)},
      // A failure deep inside still fails as the outermost content.
      {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_result","tool_use_id":"u","content":[1]}]})",
       std::string(kNoToolResultContent)},
  };
  for (const Row& row : rows) EXPECT_EQ(round_trip(row.given), row.want) << row.given;
}

TEST(ContentBlock, ListReaderStopsAtTheFirstFault) {
  const Row rows[] = {
      {"[]", "[]"},
      {R"([{"type":"text","text":"a"},{"type":"x"}])", R"([{"type":"text","text":"a"},{"type":"x"}])"},
      {R"([{"type":"text"},{"type":5}])", "missing field `text`"},
      {R"({"type":"text","text":"a"})", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(value_round_trip(row.given, content_blocks_from_value), row.want) << row.given;
  }
}

TEST(ContentBlock, TextWritersWriteTheSameBlocks) {
  auto blocks = content_blocks_from_value(
      json::parse(R"([{"x":1,"type":"text","text":"a","y":2},{"type":"k"}])").value());
  ASSERT_TRUE(blocks);
  std::string list;
  serialize_content_blocks(*blocks, list);
  // `y` moved into the place of `type`, after `x`.
  EXPECT_EQ(list, R"([{"type":"text","text":"a","x":1,"y":2},{"type":"k"}])");
  std::string one = "[";
  serialize_content_block((*blocks)[0], one);
  EXPECT_EQ(one, R"([{"type":"text","text":"a","x":1,"y":2})");
  EXPECT_EQ(json::to_string(content_block_to_value((*blocks)[1])), R"({"type":"k"})");
}

// Blocks in a reply's text are bounded by the reader's nesting limit alone.
TEST(ContentBlock, NestingInTextStopsAtTheReadersLimit) {
  auto reply_with = [](int results) {
    // The reply object and its content array are two levels; each tool result
    // adds its object and its content array.
    std::string text =
        R"({"id":"m","type":"message","role":"assistant","model":"x","usage":{"input_tokens":1,"output_tokens":1},"content":[)";
    for (int i = 0; i < results; ++i) text += R"({"type":"tool_result","tool_use_id":"t","content":[)";
    for (int i = 0; i < results; ++i) text += "]}";
    text += "]}";
    return text;
  };
  // 62 results nest 2 + 2 * 62 = 126 levels; 63 reach level 128.
  EXPECT_TRUE(deserialize_message(reply_with(62))) << deserialize_message(reply_with(62)).error().to_string();
  auto deep = deserialize_message(reply_with(63));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace corvane::anthropic
