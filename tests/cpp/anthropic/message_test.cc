/*
 * Tests the reply record of the messages API. deserialize_message reads a reply from text,
 * message_from_value reads it from a parsed json::Value, and message_to_value writes it back out.
 * The helper outcome runs both readers on one body, checks that they agree, and returns either the
 * written JSON or the fault text with its place, so each table row compares one string. The tests
 * cover output member order, three-state usage counts, the per-reply limits on content blocks and
 * on total members, where faults are placed, the u32 range of token counts, and whole fixture
 * replies including every truncated prefix.
 */
#include "gateway/anthropic/api/messages/message.h"

#include <gtest/gtest.h>

#include <string>

#include "anthropic/wire_testing.h"

namespace corvane::anthropic {
namespace {

using testing::Row;

// A body read by the reply reader and written into a value, or the fault.
std::string outcome(std::string_view body) {
  auto message = deserialize_message(body);
  if (!message) return message.error().to_string();
  // The value reader reads the same record from the same object.
  EXPECT_EQ(message_from_value(json::parse(body).value()), message) << body;
  // Output goes through message_to_value, so the string shows the writing order rather than the
  // order the members were read in.
  return json::to_string(message_to_value(*message));
}

// kHead holds the five leading members and leaves the object open. Callers append more members,
// each with its leading comma, and then close the object.
constexpr std::string_view kHead =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[],"model":"m")";
// The smallest usage object: both required counts and none of the optional ones.
constexpr std::string_view kUsage = R"("usage":{"input_tokens":1,"output_tokens":2})";

// A reply: the five leading members, then `rest` (with its leading comma).
std::string reply(std::string_view rest) { return std::string(kHead) + std::string(rest) + "}"; }
// The reply with `usage` holding `counts` after the two required counts.
std::string with_usage(std::string_view counts) {
  // The usage object is left open so that `counts` lands inside it. For example,
  // with_usage(",\"k\":0") gives usage {"input_tokens":1,"output_tokens":2,"k":0}.
  return reply(R"(,"usage":{"input_tokens":1,"output_tokens":2)" + std::string(counts) + "}");
}
// "{message} at line 1 column {}", the column being the end of `upto` in `text`.
std::string at(std::string_view message, std::string_view text, std::string_view upto) {
  // find returns the first match, so `upto` must be chosen so that its first occurrence ends
  // exactly where the fault is placed.
  const std::size_t end = text.find(upto);
  EXPECT_NE(end, std::string_view::npos) << upto;
  // The column is the count of characters up to and including the end of `upto`. For example, text
  // "ab{}" with upto "{}" finds index 2 and gives column 4. Every body here is a single line, so
  // the line is always 1.
  return std::string(message) + " at line 1 column " + std::to_string(end + upto.size());
}
// This places the fault after the last character, which is where a missing required member is
// reported once the object closes.
std::string at_end(std::string_view message, std::string_view text) { return at(message, text, text); }

// A reply's content blocks: at most 10000 are read, from text or from a
// parsed value; one more fails naming the member and its limit, before any
// block is read (so an element that is no block fails the same way).
TEST(Message, ContentBlocksAreReadUpToTheirLimit) {
  // Three kinds of element are tried: a known text block, an unknown type that is kept raw, and a
  // tool_use block. The limit must apply the same way to each.
  for (const std::string_view block :
       {R"({"type":"text","text":""})", R"({"type":"x"})",
        R"({"type":"tool_use","id":"","name":"","input":0})"}) {
    // body(n) builds a reply whose content holds n copies of the block, separated by commas.
    const auto body = [&](std::size_t n) {
      std::string content = "[";
      for (std::size_t i = 0; i < n; ++i) content += std::string(i > 0 ? "," : "") + std::string(block);
      return R"({"id":"i","type":"message","role":"assistant","content":)" + content + R"(],"model":"m",)" +
             std::string(kUsage) + "}";
    };
    // Exactly at the limit, all 10000 blocks are read.
    auto read = deserialize_message(body(10'000));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->content.size(), 10'000U);
    const std::string want = "`content` holds more than its limit of 10000 elements";
    // One over the limit gives the same message from the text reader as from the value reader
    // below.
    auto refused = deserialize_message(body(10'001));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, want);
    // The value reader checks the count on an array that has already been parsed, so it is not
    // relying on the text reader's limit.
    auto from_value = message_from_value(json::parse(body(10'001)).value());
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().message, want);
  }
}

// A block is read whole: its members count toward the reply's limit of
// members held apart, with every other object's.
TEST(Message, MembersAreBoundedForTheWholeReply) {
  // block(own) builds a text block with `own` extra members "_0", "_1", and so on, so the block
  // holds own + 2 members once type and text are counted.
  const auto block = [](std::size_t own) {
    std::string out = R"({"type":"text","text":"")";
    for (std::size_t i = 0; i < own; ++i) out += ",\"_" + std::to_string(i) + "\":0";
    return out + "}";
  };
  // Each block's type and text count too.
  const auto body = [&](std::size_t second) {
    // The two blocks together hold 50000 + `second` members. Moving `second` from 50000 to 50001
    // is the only change between the read that passes and the one that is refused.
    return R"({"id":"i","type":"message","role":"assistant","content":[)" + block(50'000 - 2) + "," +
           block(second - 2) + R"(],"model":"m",)" + std::string(kUsage) + "}";
  };
  auto read = deserialize_message(body(50'000));
  ASSERT_TRUE(read) << read.error().to_string();
  auto refused = deserialize_message(body(50'001));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the objects and arrays read hold more than their limit of 100000 members and elements in all");
}

TEST(Message, ReadsTheMembersAndWritesThemInOrder) {
  // The minimal reply leaves out stop_reason and stop_sequence, yet both are written as null. The
  // optional usage counts below behave differently and are omitted when absent.
  const std::string minimal = reply(std::string(",") + std::string(kUsage));
  EXPECT_EQ(
      outcome(minimal),
      R"({"id":"msg_1","type":"message","role":"assistant","content":[],"model":"m","stop_reason":null,)"
      R"("stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}})");

  // Any order in; writing order out, unknown members after `usage` in the
  // order read; any text for `type` and `role`.
  EXPECT_EQ(
      outcome(
          R"({"x":1,"usage":{"output_tokens":0,"input_tokens":4294967295,"u":[]},"stop_sequence":"\n\nH",)"
          R"("model":"m","stop_reason":"stop_sequence","content":[],"role":"robot","type":"","id":"i","y":2})"),
      R"({"id":"i","type":"","role":"robot","content":[],"model":"m","stop_reason":"stop_sequence",)"
      R"("stop_sequence":"\n\nH","usage":{"input_tokens":4294967295,"output_tokens":0,"u":[]},"x":1,"y":2})");

  // Three-state counts and details: absent omitted, null kept, 0 written.
  const std::string w =
      R"({"id":"msg_1","type":"message","role":"assistant","content":[],"model":"m","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2)";
  // Each row varies one usage shape. The cache counts are written creation first, then read,
  // whatever order they came in. Unknown members of output_tokens_details follow thinking_tokens.
  const Row rows[] = {
      {with_usage(R"(,"cache_read_input_tokens":null,"cache_creation_input_tokens":0)"),
       w + R"(,"cache_creation_input_tokens":0,"cache_read_input_tokens":null}})"},
      {with_usage(R"(,"output_tokens_details":null)"), w + R"(,"output_tokens_details":null}})"},
      {with_usage(R"(,"output_tokens_details":{})"), w + R"(,"output_tokens_details":{}}})"},
      {with_usage(R"(,"output_tokens_details":{"k":1,"thinking_tokens":null})"),
       w + R"(,"output_tokens_details":{"thinking_tokens":null,"k":1}}})"},
      {with_usage(R"(,"output_tokens_details":{"thinking_tokens":0})"),
       w + R"(,"output_tokens_details":{"thinking_tokens":0}}})"},
      {reply(R"(,"stop_reason":null,"stop_sequence":null,)" + std::string(kUsage)), w + "}}"},
      // An unknown member named twice keeps its first place and last value.
      {reply(R"(,"a":1,"b":2,"a":3,)" + std::string(kUsage)), w + R"(},"a":3,"b":2})"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(row.given), row.want) << row.given;
}

// Each expected column is computed by at from the body itself, so no row carries a hand-counted
// number.
TEST(Message, FaultsArePlacedInTheText) {
  const std::string no_usage = reply("");
  const std::string no_id = R"({"type":"message","role":"assistant","content":[],"model":"m"})";
  const std::string usage_null = reply(R"(,"usage":null)");
  const std::string usage_empty = reply(R"(,"usage":{})");
  const std::string no_output = reply(R"(,"usage":{"input_tokens":1})");
  // content_null is missing several required members, yet its fault names content's type. The type
  // check happens when the member is met, before missing members are reported at the close.
  const std::string content_null = R"({"id":"i","content":null})";
  // The element here is a bare string. The reported fault is still the missing `type`, placed at
  // the closing bracket.
  const std::string bare_block = R"({"id":"i","content":["text"],"model":"m"})";
  // A wrong-typed value is placed right after the value has been consumed.
  const std::string reason_number = reply(R"(,"stop_reason":1)");
  const std::string id_null = R"({"id":null})";
  // A duplicate name is placed at the end of its second occurrence, before that occurrence's value
  // is read.
  const std::string model_twice = R"({"model":"a","id":"i","model":"b"})";
  // Duplicates are refused inside nested records too, even when both values are equal. This
  // differs from unknown members, where the last value wins.
  const std::string usage_twice = reply(R"(,"usage":{"input_tokens":1,"input_tokens":1})");
  const std::string detail_twice =
      with_usage(R"(,"output_tokens_details":{"thinking_tokens":1,"thinking_tokens":2})");
  const std::string details_string = with_usage(R"(,"output_tokens_details":"x")");
  const Row rows[] = {
      {no_usage, at_end("missing field `usage`", no_usage)},
      {no_id, at_end("missing field `id`", no_id)},
      {usage_null, at("invalid type: null, expected struct Usage", usage_null, "null")},
      {usage_empty, at("missing field `input_tokens`", usage_empty, "{}")},
      {no_output, at("missing field `output_tokens`", no_output, "1}")},
      {content_null, at("invalid type: null, expected a sequence", content_null, "null")},
      // A block fault is placed after the content array's closing step.
      {bare_block, at("missing field `type`", bare_block, "]")},
      {reason_number, at("invalid type: integer `1`, expected a string", reason_number, ":1")},
      {id_null, at("invalid type: null, expected a string", id_null, "null")},
      {model_twice, at("duplicate field `model`", model_twice, R"("i","model")")},
      {usage_twice, at("duplicate field `input_tokens`", usage_twice, R"(1,"input_tokens")")},
      {detail_twice, at("duplicate field `thinking_tokens`", detail_twice, R"(1,"thinking_tokens")")},
      {details_string,
       at(R"(invalid type: string "x", expected struct OutputTokensDetails)", details_string, R"("x")")},
      // A container of the wrong kind is placed before its bracket.
      {"[]", "invalid type: sequence, expected struct Message at line 1 column 0"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(row.given), row.want) << row.given;
}

// Each row's count is tried in every one of the five count members, and the expected fault text is
// the same wherever it appears.
TEST(Message, TokenCountsAreUnsigned32Bit) {
  const struct {
    std::string_view count;
    std::string_view fault;  // empty when the count reads
  } rows[] = {
      {"0", ""},
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
      {"12.0", "invalid type: floating point `12.0`, expected u32"},
      {"1e2", "invalid type: floating point `100.0`, expected u32"},
      {"null", "invalid type: null, expected u32"},
      {R"("12")", R"(invalid type: string "12", expected u32)"},
  };
  // thinking_tokens lives inside output_tokens_details. The two cache counts are optional members
  // of usage.
  const auto members = {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                        "cache_read_input_tokens", "thinking_tokens"};
  for (const auto& row : rows) {
    for (std::string_view member : members) {
      // usage starts with both required counts set to 1.
      std::string counts = R"({"input_tokens":1,"output_tokens":1})";
      const std::string pair = "\"" + std::string(member) + "\":" + std::string(row.count);
      if (member == "thinking_tokens") {
        // thinking_tokens goes into a new output_tokens_details object, inserted before usage's
        // closing brace.
        counts.insert(counts.size() - 1, R"(,"output_tokens_details":{)" + pair + "}");
      } else if (counts.find(member) != std::string::npos) {
        // A required count is replaced in place. The length member.size() + 4 covers the two
        // quotes, the colon and the digit 1. For example, "input_tokens" (12 characters) spans 16
        // characters in "input_tokens":1 with its quotes.
        counts.replace(counts.find("\"" + std::string(member) + "\":1"), member.size() + 4, pair);
      } else {
        // The cache counts are appended as new members.
        counts.insert(counts.size() - 1, "," + pair);
      }
      const std::string body = reply(R"(,"usage":)" + counts);
      // Only the two required counts refuse null. The other three hold null as a value of its own.
      const bool nullable = member != "input_tokens" && member != "output_tokens";
      auto read = deserialize_message(body);
      auto from_value = message_from_value(json::parse(body).value());
      // A nullable member given null still reads, even though the row carries the u32 fault for
      // null.
      if (row.fault.empty() || (nullable && row.count == "null")) {
        EXPECT_TRUE(read) << body;
        EXPECT_TRUE(from_value) << body;
        continue;
      }
      ASSERT_FALSE(read) << body;
      EXPECT_EQ(read.error().message, row.fault) << body;
      // The text fault is placed at the end of the member's pair, right after the bad value.
      EXPECT_EQ(read.error().to_string(), at(row.fault, body, pair)) << body;
      ASSERT_FALSE(from_value) << body;
      // The value reader gives the same message without a position, so its to_string is the bare
      // message.
      EXPECT_EQ(from_value.error().to_string(), row.fault) << body;
    }
  }
}

TEST(Message, ValueReaderTakesWhatTheParsedValueHolds) {
  // A name repeated in the text reaches the value reader once, its last value.
  auto message = message_from_value(
      json::parse(R"({"model":"a",)" + std::string(kHead.substr(1)) + "," + std::string(kUsage) + "}")
          .value());
  ASSERT_TRUE(message) << message.error().to_string();
  EXPECT_EQ(message->model, "m");
  // A value that is not an object fails, naming the expected struct.
  EXPECT_EQ(message_from_value(json::Value("m")).error().to_string(),
            R"(invalid type: string "m", expected struct Message)");
  auto no_usage = message_from_value(json::parse(reply("")).value());
  // A missing member found in a parsed value has no position to report.
  EXPECT_EQ(no_usage.error(), (json::Error{"missing field `usage`", std::nullopt}));
}

TEST(Message, OutputTokensDetailsToValue) {
  OutputTokensDetails details;
  details.thinking_tokens = 7;
  details.unknown_fields.push_back_new("k", json::Value(true));
  // thinking_tokens is written first, then unknown members in the order they were added.
  EXPECT_EQ(json::to_string(output_tokens_details_to_value(details)), R"({"thinking_tokens":7,"k":true})");
  // A default OutputTokensDetails writes an empty object, so an absent thinking_tokens is omitted
  // rather than written as null.
  EXPECT_EQ(json::to_string(output_tokens_details_to_value(OutputTokensDetails{})), "{}");
}

// Whole replies as providers send them: server tools and their results,
// citations, thinking with its signature, redacted thinking.
constexpr std::string_view kReplies[] = {"reply_server_tools.json", "reply_thinking.json"};

TEST(Message, RealRepliesReadAndWriteBackWholly) {
  for (std::string_view name : kReplies) {
    const std::string body = testing::fixture(name);
    auto message = deserialize_message(body);
    ASSERT_TRUE(message) << name << ": " << message.error().to_string();
    // The written reply must equal the fixture as compacted by testing::compact, so nothing is
    // dropped, reordered or reformatted on the way through.
    EXPECT_EQ(json::to_string(message_to_value(*message)), testing::compact(body)) << name;
  }
  // What the records hold, spot-checked.
  auto thinking = deserialize_message(testing::fixture("reply_thinking.json")).value();
  ASSERT_EQ(thinking.content.size(), 5u);
  // The signature is kept as text; only its first twelve characters are compared.
  EXPECT_EQ(std::get<ContentBlock::Thinking>(thinking.content[0])->signature->substr(0, 12), "EqQBCgIYAhIM");
  EXPECT_EQ(thinking.content[1].index(), ContentBlock::RedactedThinking);
  EXPECT_EQ(std::get<ContentBlock::ToolUse>(thinking.content[3])->input.as_object().size(), 4u);
  // A null cache count in the fixture stays null rather than becoming absent.
  EXPECT_TRUE(thinking.usage.cache_creation_input_tokens.is_null());
  EXPECT_EQ(thinking.usage.output_tokens_details.value().thinking_tokens.value(), 98u);
  auto tools = deserialize_message(testing::fixture("reply_server_tools.json")).value();
  // This block's type is not modelled, so it is held as Raw and written back as it was.
  EXPECT_EQ(tools.content[1].index(), ContentBlock::Raw);
  // citations is not a modelled member of a text block, so it is kept in unknown_fields, which is
  // how the write-back preserves it.
  EXPECT_TRUE(std::get<ContentBlock::Text>(tools.content[9]).unknown_fields.contains("citations"));
  // Unmodelled top-level members such as container are kept the same way, on the reply itself.
  EXPECT_TRUE(tools.unknown_fields.contains("container"));
}

TEST(Message, EveryPrefixOfARealReplyIsCutShort) {
  for (std::string_view name : kReplies) {
    std::string body = testing::fixture(name);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    // n runs from 0 (the empty body) up to one character short of the whole reply.
    for (std::size_t n = 0; n < body.size(); ++n) {
      auto cut = deserialize_message(std::string_view(body).substr(0, n));
      ASSERT_FALSE(cut) << name << " cut at " << n;
      // Every cut, wherever it lands, is reported as running out of input, and each such fault
      // carries a position.
      EXPECT_TRUE(cut.error().message.starts_with("EOF while parsing"))
          << cut.error().to_string() << " at " << n;
      EXPECT_TRUE(cut.error().position.has_value());
    }
  }
}

}  // namespace
}  // namespace corvane::anthropic
