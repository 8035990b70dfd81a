/*
 * Tests how one chat-completions tool call is read as one of two forms: function (variant 0) or
 * custom (variant 1). The form is picked by the shape of the JSON, not by its `type` string.
 * call_form reads a text and returns the form's name followed by the call written back, or the
 * reader's fault, so each table row compares a given text with one expected line. Other tests
 * check that one call of no form fails a whole request message. They also check that the value
 * readers and writers agree with the text ones, including for a call without `type`.
 */
#include "gateway/openai_compat/api/chat_completions/tool_call.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "openai_compat/wire_testing.h"

namespace corvane::openai {
namespace {

using testing::Row;

// Uses the variant index to choose the "function " or "custom " prefix. On failure it returns only
// the error text, which for a text read ends with the position.
std::string call_form(std::string_view text) {
  auto call = json::from_json<ChatCompletionMessageToolCallUnion>(text);
  if (!call) return call.error().to_string();
  return std::string(call->index() == 0 ? "function " : "custom ") + json::to_json(*call);
}

constexpr std::string_view kNoForm =
    "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion";

TEST(ToolCall, TheFormIsDecidedByShapeFunctionFirst) {
  // In every refused row below, the column equals the length of the given text. For example, the
  // 10-character `{"id":"c"}` expects column 10 and `null` expects column 4.
  const std::string no_form = std::string(kNoForm) + " at line 1 column ";
  // Function wins whenever `id` and a `function` with string `arguments` and a `name` are present,
  // even with `type` "custom" or "x". A `custom` member beside it then stays an unknown member.
  // Output puts id, type, then the form's member, then unknowns in read order, and writes
  // arguments before name. A null `type`, object `arguments`, a missing `id`, a custom without
  // `name` or a repeated `id` all fail.
  const Row rows[] = {
      {R"({"function":{"name":"f","arguments":"{}"},"type":"function","id":"c"})",
       R"(function {"id":"c","type":"function","function":{"arguments":"{}","name":"f"}})"},
      {R"({"id":"c","type":"custom","function":{"arguments":"","name":"f"}})",
       R"(function {"id":"c","type":"custom","function":{"arguments":"","name":"f"}})"},
      {R"({"id":"c","type":"x","custom":{"input":"i","name":"g"},"function":{"arguments":"a","name":"f"}})",
       R"(function {"id":"c","type":"x","function":{"arguments":"a","name":"f"},"custom":{"input":"i","name":"g"}})"},
      {R"({"custom":{"name":"g","input":"i","k":1},"id":"c","type":"custom","z":[]})",
       R"(custom {"id":"c","type":"custom","custom":{"input":"i","name":"g","k":1},"z":[]})"},
      {R"({"id":"c","type":"function","function":{"name":"f","x":true,"arguments":"{}"},"extra":null})",
       R"(function {"id":"c","type":"function","function":{"arguments":"{}","name":"f","x":true},"extra":null})"},
      // Without `type`, an `id` and a readable `function` are the function
      // form of type "function"; other members stay unknown members.
      {R"({"id":"FI5qQGzDE","function":{"name":"get_image","arguments":"{}"},"index":0})",
       R"(function {"id":"FI5qQGzDE","type":"function","function":{"arguments":"{}","name":"get_image"},"index":0})"},
      // Shapes that fit neither form.
      {R"({"id":"c"})", no_form + "10"},
      {R"({"id":"c","index":0})", no_form + "20"},
      {R"({"function":{"arguments":"","name":"f"},"index":0})", no_form + "50"},
      {R"({"id":"c","function":{"name":"f","arguments":{}}})", no_form + "49"},
      {R"({"id":"c","type":null,"function":{"arguments":"","name":"f"}})", no_form + "61"},
      {R"({"id":"c","type":"custom","index":0})", no_form + "36"},
      {R"({"id":"c","type":"custom","function":{"name":"f"}})", no_form + "50"},
      {R"({"id":"c","custom":{"input":"i","name":"g"}})", no_form + "44"},
      {R"({"id":"c","type":"function","function":{"name":"f","arguments":{}}})", no_form + "67"},
      {R"({"type":"function","function":{"name":"f","arguments":"{}"}})", no_form + "60"},
      {R"({"type":"custom","custom":{"input":"i","name":"g"}})", no_form + "51"},
      {R"({"id":"c","type":"custom","custom":{"input":"i"}})", no_form + "49"},
      {R"({"id":"c","id":"d","type":"function","function":{"name":"f","arguments":""}})", no_form + "76"},
      {R"({"id":"c","type":"function"})", no_form + "28"},
      {"null", no_form + "4"},
      {R"("call")", no_form + "6"},
      {"[]", no_form + "2"},
  };
  // Streaming the given text onto a failure names the row that failed.
  for (const Row& row : rows) EXPECT_EQ(call_form(row.given), row.want) << row.given;
}

// Wraps a tool-call list in an assistant message and reads the whole request, so one bad item
// shows up as a request fault.
TEST(ToolCall, ARequestMessageFailsWholeOnAToolCallOfNoForm) {
  auto outcome = [](std::string_view calls) {
    // The list is spliced into a fixed request text, so fault columns count from the start of this
    // whole text, not from the item.
    const std::string text = R"({"messages":[{"role":"assistant","tool_calls":)" + std::string(calls) + "}]}";
    auto request = CreateChatCompletionRequest::from_json(text);
    if (!request) return request.error().to_string();
    return json::to_json(request->messages[0]);
  };
  EXPECT_EQ(outcome("[]"), R"({"role":"assistant","tool_calls":[]})");
  // A null `tool_calls` is written back without the member, while an empty list `[]` is kept as
  // is.
  EXPECT_EQ(outcome("null"), R"({"role":"assistant"})");
  EXPECT_EQ(
      outcome(R"([{"id":"c","function":{"name":"f","arguments":""}}])"),
      R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"arguments":"","name":"f"}}]})");
  // The first call is valid and only the second `{"id":"c"}` fits no form. The whole request is
  // still refused, with the "invalid input: " prefix in front of kNoForm.
  EXPECT_EQ(outcome(R"([{"id":"c","type":"function","function":{"name":"f","arguments":""}},{"id":"c"}])"),
            "invalid input: " + std::string(kNoForm) + " at line 1 column 126");
  // A fault of the JSON text inside an item is the reader's own.
  EXPECT_EQ(outcome(R"([{"id":"c",]}])"), "invalid input: key must be a string at line 1 column 58");
}

// Reads each array item through from_value and checks that every value and text writer gives back
// the parsed input. This includes the unknown members "n" and "u".
TEST(ToolCall, ValueFormsMatchTheTextForm) {
  auto parsed =
      json::parse(R"([{"id":"a","type":"function","function":{"arguments":"{}","name":"f","n":1},"u":2},)"
                  R"({"id":"b","type":"custom","custom":{"input":"i","name":"g"}}])");
  ASSERT_TRUE(parsed);
  std::vector<ChatCompletionMessageToolCallUnion> calls;
  for (const json::Value& item : parsed->as_array()) {
    auto call = ChatCompletionMessageToolCallUnion::from_value(item);
    ASSERT_TRUE(call) << call.error().to_string();
    calls.push_back(std::move(*call));
  }
  // list_to_value must rebuild the same array, member order and unknown members included.
  EXPECT_EQ(ChatCompletionMessageToolCallUnion::list_to_value(calls), *parsed);
  EXPECT_EQ(json::to_string(*parsed), json::to_json(calls));
  EXPECT_EQ(ChatCompletionMessageToolCallUnion::to_value(calls[0]), parsed->as_array()[0]);
  // std::get<1> is the custom variant, written by its own class's to_value.
  EXPECT_EQ(ChatCompletionMessageCustomToolCall::to_value(std::get<1>(calls[1])), parsed->as_array()[1]);
  // An empty list is written as an empty array, not as null.
  EXPECT_EQ(json::to_string(ChatCompletionMessageToolCallUnion::list_to_value({})), "[]");

  // The value form has no positions.
  auto neither =
      ChatCompletionMessageToolCallUnion::from_value(*json::parse(R"({"id":"c","type":"function"})"));
  ASSERT_FALSE(neither);
  // A value read has no text, so its fault carries no line or column.
  EXPECT_EQ(neither.error().to_string(), kNoForm);
}

// Mirrors call_form, but reads through from_value and writes through to_value.
TEST(ToolCall, TheValueFormTakesACallWithoutTypeAsTheTextFormDoes) {
  auto value_form = [](std::string_view text) {
    auto call = ChatCompletionMessageToolCallUnion::from_value(*json::parse(text));
    if (!call) return call.error().to_string();
    return std::string(call->index() == 0 ? "function " : "custom ") +
           json::to_string(ChatCompletionMessageToolCallUnion::to_value(*call));
  };
  // A call without `type` but with `id` and a readable `function` gets `"type":"function"` added.
  // Its `index` is kept as an unknown member, as in the text form.
  EXPECT_EQ(
      value_form(R"({"id":"FI5qQGzDE","function":{"name":"get_image","arguments":"{}"},"index":0})"),
      R"(function {"id":"FI5qQGzDE","type":"function","function":{"arguments":"{}","name":"get_image"},"index":0})");
  // Each of these shapes is also refused by the text form above.
  for (std::string_view refused : {R"({"id":"c","index":0})", R"({"id":"c","type":"custom","index":0})",
                                   R"({"id":"c","type":null,"function":{"arguments":"","name":"f"}})",
                                   R"({"id":"c","custom":{"input":"i","name":"g"}})"}) {
    EXPECT_EQ(value_form(refused), kNoForm) << refused;
  }
}

}  // namespace
}  // namespace corvane::openai
