/*
 * Checks CreateChatCompletionRequest end to end: from_json with its error texts, write_json with
 * its member order, the reader's nesting limit, a fixture that must round trip byte for byte, the
 * independence of clones, the value forms of tools and stream options, and how doubles are
 * written. The outcome helper turns a read into either the written request or the error text, so
 * each table row is one string comparison. Known members are written in declaration order and
 * unknown ones after them in arrival order. An unknown member whose name matches a known one
 * replaces it in the value form but is written beside it in compact text.
 */
#include "gateway/openai_compat/api/chat_completions/request.h"

#include <gtest/gtest.h>

#include <string>

#include "openai_compat/wire_testing.h"

namespace corvane::openai {
namespace {

using testing::fixture;
using testing::Row;

// What the caller would see: the request written back, or the error's text.
std::string outcome(std::string_view text) {
  // Every fault from from_json reaches the caller behind `invalid input: `, as each expected error
  // text shows.
  auto request = CreateChatCompletionRequest::from_json(text);
  if (!request) return request.error().to_string();
  std::string out;
  request->write_json(out);
  return out;
}

TEST(ChatCompletionRequest, ReadsAndWritesByTheMemberClasses) {
  // Columns mark where the reader stood when it gave up. For `{"messages":[],"max_tokens":-1}` the
  // key ends at 28 and `-1` at 30, so number faults are reported after the number. Trailing text
  // is reported at its first character, column 17, after the 15-character object and a space.
  // `max_tokens` is a u32, so 4294967295 (2^32 - 1) reads and 4294967296 does not.
  const Row rows[] = {
      // Text that is no request at all.
      {"", "invalid input: EOF while parsing a value at line 1 column 0"},
      {"  ", "invalid input: EOF while parsing a value at line 1 column 2"},
      {"[]",
       "invalid input: invalid type: sequence, expected struct CreateChatCompletionRequest at line 1 column "
       "0"},
      {R"("abc")",
       R"(invalid input: invalid type: string "abc", expected struct CreateChatCompletionRequest at line 1 column 5)"},
      {"{}", "invalid input: missing field `messages` at line 1 column 2"},
      {R"({"messages":[]} {})", "invalid input: trailing characters at line 1 column 17"},
      // model: defaulted to the empty string, null refused.
      {R"({"messages":[]})", R"({"model":"","messages":[]})"},
      {R"({"model":null,"messages":[]})",
       "invalid input: invalid type: null, expected a string at line 1 column 13"},
      // messages: required, an array; null refused.
      {R"({"messages":null})", "invalid input: invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"messages":["hi"]})",
       R"(invalid input: invalid type: string "hi", expected struct ChatCompletionRequestMessage at line 1 column 17)"},
      {R"({"messages":[{}]})", "invalid input: missing field `role` at line 1 column 15"},
      // Numbers.
      {R"({"messages":[],"temperature":1,"top_p":0})",
       R"({"model":"","messages":[],"temperature":1.0,"top_p":0.0})"},
      {R"({"messages":[],"temperature":"hot"})",
       R"(invalid input: invalid type: string "hot", expected f64 at line 1 column 34)"},
      {R"({"messages":[],"max_tokens":4294967295})", R"({"model":"","messages":[],"max_tokens":4294967295})"},
      {R"({"messages":[],"max_tokens":4294967296})",
       "invalid input: invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"messages":[],"max_tokens":-1})",
       "invalid input: invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {R"({"messages":[],"max_tokens":1.5})",
       "invalid input: invalid type: floating point `1.5`, expected u32 at line 1 column 31"},
      // Three-state members keep null; optional ones drop it.
      {R"({"messages":[],"temperature":null,"max_tokens":null,"top_p":null,"stop":null,"stream_options":null,"reasoning_effort":null})",
       R"({"model":"","messages":[],"temperature":null,"max_tokens":null,"top_p":null,"stop":null,"stream_options":null,"reasoning_effort":null})"},
      {R"({"messages":[],"models":null,"stream":null,"tools":null,"tool_choice":null,"response_format":null})",
       R"({"model":"","messages":[]})"},
      // stop: a string, else a list of strings.
      {R"({"messages":[],"stop":"END"})", R"({"model":"","messages":[],"stop":"END"})"},
      {R"({"messages":[],"stop":["a","b"]})", R"({"model":"","messages":[],"stop":["a","b"]})"},
      {R"({"messages":[],"stop":5})",
       "invalid input: data did not match any variant of untagged enum ChatCompletionStop at line 1 column "
       "24"},
      {R"({"messages":[],"stop":["a",1]})",
       "invalid input: data did not match any variant of untagged enum ChatCompletionStop at line 1 column "
       "30"},
      // Kinds of the other members.
      {R"({"messages":[],"models":"m"})",
       R"(invalid input: invalid type: string "m", expected a sequence at line 1 column 27)"},
      {R"({"messages":[],"models":["m",1]})",
       "invalid input: invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"messages":[],"stream":"yes"})",
       R"(invalid input: invalid type: string "yes", expected a boolean at line 1 column 29)"},
      {R"({"messages":[],"stream_options":[]})",
       "invalid input: invalid type: sequence, expected struct ChatCompletionStreamOptions at line 1 column "
       "32"},
      {R"({"messages":[],"stream_options":{"include_usage":1}})",
       "invalid input: invalid type: integer `1`, expected a boolean at line 1 column 50"},
      {R"({"messages":[],"stream_options":{"include_usage":null,"x":1}})",
       R"({"model":"","messages":[],"stream_options":{"x":1}})"},
      {R"({"messages":[],"reasoning_effort":3})",
       "invalid input: invalid type: integer `3`, expected a string at line 1 column 35"},
      // Messages.
      {R"({"messages":[{"role":"user"},{"role":"user","content":null}]})",
       R"({"model":"","messages":[{"role":"user"},{"role":"user","content":null}]})"},
      {R"({"messages":[{"role":null}]})",
       "invalid input: invalid type: null, expected a string at line 1 column 25"},
      {R"({"messages":[{"role":"tool","tool_call_id":null,"tool_calls":null}]})",
       R"({"model":"","messages":[{"role":"tool"}]})"},
      {R"({"messages":[{"role":"tool","tool_call_id":7}]})",
       "invalid input: invalid type: integer `7`, expected a string at line 1 column 44"},
      {R"({"messages":[{"role":"assistant","tool_calls":{}}]})",
       "invalid input: invalid type: map, expected a sequence at line 1 column 46"},
      {R"({"messages":[{"role":"user","role":"user"}]})",
       "invalid input: duplicate field `role` at line 1 column 34"},
      {R"({"messages":[{"tool_call_id":"c","content":"x","u":1,"tool_calls":[],"role":"tool"}]})",
       R"({"model":"","messages":[{"role":"tool","content":"x","tool_calls":[],"tool_call_id":"c","u":1}]})"},
      // Tools and their functions.
      {R"({"messages":[],"tools":[{"x":0,"function":{"strict":true,"y":1,"parameters":[],"description":"d","name":"f"},"type":"function"}]})",
       R"({"model":"","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":[],"strict":true,"y":1},"x":0}]})"},
      {R"({"messages":[],"tools":[{"type":"function","x":1}]})",
       R"({"model":"","messages":[],"tools":[{"type":"function","x":1}]})"},
      {R"({"messages":[],"tools":[{"type":"function","function":null}]})",
       R"({"model":"","messages":[],"tools":[{"type":"function"}]})"},
      {R"({"messages":[],"tools":[{"function":{"name":"f"}}]})",
       "invalid input: missing field `type` at line 1 column 49"},
      {R"({"messages":[],"tools":[{"type":"function","function":{"parameters":{}}}]})",
       "invalid input: missing field `name` at line 1 column 71"},
      {R"({"messages":[],"tools":[{"type":"function","function":"f"}]})",
       R"(invalid input: invalid type: string "f", expected struct FunctionObject at line 1 column 57)"},
      {R"({"messages":[],"tools":["t"]})",
       R"(invalid input: invalid type: string "t", expected struct ChatCompletionTool at line 1 column 27)"},
      {R"({"messages":[],"tools":[{"type":"function","function":{"strict":null,"parameters":null,"name":"f"}}]})",
       R"({"model":"","messages":[],"tools":[{"type":"function","function":{"name":"f","strict":null}}]})"},
      {R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":null,"strict":"yes"}}]})",
       R"(invalid input: invalid type: string "yes", expected a boolean at line 1 column 99)"},
      {R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","name":"g"}}]})",
       "invalid input: duplicate field `name` at line 1 column 72"},
      // Repeated members: a known one fails even after null; an unknown one
      // keeps its first place and its last value.
      {R"({"messages":[],"messages":[]})", "invalid input: duplicate field `messages` at line 1 column 25"},
      {R"({"messages":[],"stream":null,"stream":true})",
       "invalid input: duplicate field `stream` at line 1 column 37"},
      {R"({"messages":[],"a":1,"b":2,"a":3})", R"({"model":"","messages":[],"a":3,"b":2})"},
      // Member order: declaration order first, unknown members after in
      // arrival order; a name spelt with escapes is still the known member.
      {R"({"seed":1,"messages":[],"model":"m"})", R"({"model":"m","messages":[],"seed":1})"},
      {R"({"reasoning_effort":"low","user":"u","stream":true,"model":"m","\u006dessages":[],"n":2})",
       R"({"model":"m","messages":[],"stream":true,"reasoning_effort":"low","user":"u","n":2})"},
      // Unknown members keep their number forms and strings get the writer's escapes.
      {R"({"messages":[],"a":1,"b":1.0,"c":1e2,"e":"\t\"\\\u0001\/é"})",
       R"({"model":"","messages":[],"a":1,"b":1.0,"c":100.0,"e":"\t\"\\\u0001/é"})"},
  };
  // `model` is written even when it was defaulted, so every written request starts with an empty
  // model.
  for (const Row& row : rows) EXPECT_EQ(outcome(row.given), row.want) << row.given;
}

TEST(ChatCompletionRequest, NestingStopsAtTheReadersLimit) {
  // levels counts the request object plus levels - 1 brackets in the unknown member, so it must be
  // at least 1.
  auto nested = [](int levels) {
    // The request object is the first level; the unknown member holds the rest.
    std::string text = R"({"messages":[],"deep":)";
    text += std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    return text;
  };
  // 127 levels in all still read.
  EXPECT_TRUE(CreateChatCompletionRequest::from_json(nested(127)).has_value());
  // The 22-character prefix plus 127 brackets puts the bracket that opens level 128 at column 149,
  // where the limit trips.
  EXPECT_EQ(outcome(nested(128)), "invalid input: recursion limit exceeded at line 1 column 149");
}

TEST(ChatCompletionRequest, GoldenRequestWithEveryMemberAndPartFormRoundTripsByteForByte) {
  // The fixture is already in the writer's form, so any change of order, number form or escape
  // shows up as a byte difference.
  const std::string golden = fixture("golden_request.json");
  auto request = CreateChatCompletionRequest::from_json(golden);
  ASSERT_TRUE(request) << request.error();
  std::string written;
  request->write_json(written);
  EXPECT_EQ(written, golden);

  // Every part form was recognised as the form it is, not kept raw.
  const auto& parts =
      std::get<std::vector<ChatCompletionRequestMessageContentPart>>(request->messages[1].content.value());
  // Indexes 0 to 4 are the five typed part forms and 5 is the raw one. The fixture therefore holds
  // one of each typed form and seven parts of other shapes.
  ASSERT_EQ(parts.size(), 12u);
  EXPECT_EQ(parts[0].index(), 0u);                                                      // text
  EXPECT_EQ(parts[1].index(), 1u);                                                      // image
  EXPECT_EQ(parts[2].index(), 2u);                                                      // audio
  EXPECT_EQ(parts[3].index(), 3u);                                                      // file
  EXPECT_EQ(parts[4].index(), 4u);                                                      // refusal
  for (std::size_t i = 5; i < parts.size(); ++i) EXPECT_EQ(parts[i].index(), 5u) << i;  // raw
  // messages[2] carries one call of each of the first two tool-call alternatives.
  const auto& calls = *request->messages[2].tool_calls;
  EXPECT_EQ(calls[0].index(), 0u);
  EXPECT_EQ(calls[1].index(), 1u);
  // Both read as their first alternative.
  EXPECT_EQ(request->tool_choice->index(), 0u);
  EXPECT_EQ(request->response_format->index(), 0u);
  // strict is three-state, so an explicit null survives the read.
  EXPECT_TRUE(request->tools->at(1).function->strict.is_null());

  // The value form shows the same members in the same order.
  EXPECT_EQ(json::to_string(json::to_value(*request)), golden);
}

TEST(ChatCompletionRequest, ClonesShareNothing) {
  auto source = CreateChatCompletionRequest::from_json(fixture("golden_request.json"));
  ASSERT_TRUE(source);
  // A snapshot taken before any change, used to compare the source against afterwards.
  const CreateChatCompletionRequest before = source->clone();
  CreateChatCompletionRequest a = source->clone();
  CreateChatCompletionRequest b = source->clone();
  EXPECT_EQ(a, *source);

  // These changes reach into the message list, the content parts, a tool's parameters object and
  // the unknown members. Any storage shared with the source would show up in it.
  a.model = "other";
  a.messages.pop_back();
  a.unknown_fields.insert("seed", json::Value(8));
  std::get<std::vector<ChatCompletionRequestMessageContentPart>>(a.messages[1].content.value()).clear();
  a.tools->at(0).function->parameters->as_object().clear();
  // b touches only three-state members: temperature goes to null, and stop goes to absent through
  // a default Tri.
  b.temperature.set_null();
  b.stop = json::Tri<ChatCompletionStop>();

  // The source still equals its first clone, so none of the changes to a or b reached it.
  EXPECT_EQ(*source, before);
  EXPECT_NE(a, before);
  EXPECT_NE(b, before);
  // The members that b left alone still compare equal, so the inequality above comes only from its
  // two changes.
  EXPECT_EQ(b.model, before.model);
  EXPECT_EQ(b.messages, before.messages);
  EXPECT_EQ(b.tools, before.tools);
}

TEST(ChatCompletionRequest, ToolsAndStreamOptionsAsValuesLetUnknownNamesReplaceKnownOnes) {
  ChatCompletionTool tool;
  tool.type = "function";
  tool.function.emplace().name = "f";
  tool.function->strict.set_null();
  // The function's unknown `name` and the tool's unknown `type` carry the same names as known
  // members.
  tool.function->unknown_fields.insert("name", json::Value("g"));
  tool.unknown_fields.insert("type", json::Value("custom"));
  tool.unknown_fields.insert("x", json::Value(1));

  // In the value form an unknown member with a known name replaces the known value in the known
  // member's place, so `type` is `custom` and the name is `g`.
  EXPECT_EQ(json::to_string(ChatCompletionTool::to_value(tool)),
            R"({"type":"custom","function":{"name":"g","strict":null},"x":1})");
  // A default tool writes its empty `type` and omits its absent function.
  EXPECT_EQ(json::to_string(ChatCompletionTool::list_to_value({tool, ChatCompletionTool{}})),
            R"([{"type":"custom","function":{"name":"g","strict":null},"x":1},{"type":""}])");
  // Compact text writes the repeated name twice, the known value first.
  EXPECT_EQ(json::to_json(tool),
            R"({"type":"function","function":{"name":"f","strict":null,"name":"g"},"type":"custom","x":1})");

  // A null Tri of stream options writes as null.
  EXPECT_EQ(
      json::to_string(ChatCompletionStreamOptions::to_value(json::Tri<ChatCompletionStreamOptions>::null())),
      "null");
  ChatCompletionStreamOptions options;
  // include_usage false is written, and the unknown `chunk` follows it.
  options.include_usage = false;
  options.unknown_fields.insert("chunk", json::Value(8));
  EXPECT_EQ(json::to_string(ChatCompletionStreamOptions::to_value(options)),
            R"({"include_usage":false,"chunk":8})");
}

// 1e16 comes out as `1e+16` rather than as seventeen digits. NaN comes out as null, since JSON has
// no NaN.
TEST(ChatCompletionRequest, DoublesAreWrittenInTheShortestFormAndNonFiniteAsNull) {
  CreateChatCompletionRequest request;
  request.temperature = 1e16;
  request.top_p = std::numeric_limits<double>::quiet_NaN();
  std::string out;
  request.write_json(out);
  EXPECT_EQ(out, R"({"model":"","messages":[],"temperature":1e+16,"top_p":null})");
}

}  // namespace
}  // namespace corvane::openai
