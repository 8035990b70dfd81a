/*
 * Tests two untagged unions that try their forms in a fixed order. The tool-choice option tries a
 * named function choice, then a mode string, and otherwise keeps any JSON as raw, so reading it
 * never fails. The response format tries the json_schema form, then a simple form with a string
 * `type`, and fails if neither fits. choice_form and format_form print which form was chosen and
 * the text written back. Further tests cover how a request treats a bad or null response_format,
 * and that the value writers give the same text as the text writers.
 */
#include "gateway/openai_compat/api/chat_completions/tool_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/response_format.h"
#include "openai_compat/wire_testing.h"

namespace corvane::openai {
namespace {

using testing::Row;

// The form names are indexed by the variant index, so their order must follow the union's
// variants: 0 named, 1 mode, 2 raw.
std::string choice_form(std::string_view text) {
  static constexpr const char* kForms[] = {"named", "mode", "raw"};
  auto choice = json::from_json<ChatCompletionToolChoiceOption>(text);
  if (!choice) return choice.error().to_string();
  return std::string(kForms[choice->index()]) + " " + json::to_json(*choice);
}

// Index 0 is the json_schema form; any other index is printed as the simple form.
std::string format_form(std::string_view text) {
  auto format = json::from_json<ChatCompletionResponseFormat>(text);
  if (!format) return format.error().to_string();
  return std::string(format->index() == 0 ? "json_schema " : "simple ") + json::to_json(*format);
}

// "whatever" still reads as a mode, so mode strings are not checked against a list. A function
// choice whose `function` is missing, empty or has a non-string name falls to raw, as does one
// with `type` twice, which is written back with a single `type`. Raw keeps the parsed value, not
// the text, so `1.50` comes back as `1.5`.
TEST(ToolChoice, NamedThenModeThenRawSoNothingFails) {
  const Row rows[] = {
      {R"("auto")", R"(mode "auto")"},
      {R"("none")", R"(mode "none")"},
      {R"("required")", R"(mode "required")"},
      {R"("whatever")", R"(mode "whatever")"},
      {R"({"function":{"name":"f","why":1},"x":2,"type":"function"})",
       R"(named {"type":"function","function":{"name":"f","why":1},"x":2})"},
      {R"({"type":"function"})", R"(raw {"type":"function"})"},
      {R"({"type":"function","function":{}})", R"(raw {"type":"function","function":{}})"},
      {R"({"type":"function","function":{"name":3}})", R"(raw {"type":"function","function":{"name":3}})"},
      {R"({"type":"function","function":{"name":"f"},"type":"function"})",
       R"(raw {"type":"function","function":{"name":"f"}})"},
      {"true", "raw true"},
      {"1.50", "raw 1.5"},
      {"[\"auto\"]", R"(raw ["auto"])"},
      // Only a request member's class turns null into absence; the union itself
      // keeps it (the renderer reads pass-through values this way).
      {"null", "raw null"},
  };
  for (const Row& row : rows) EXPECT_EQ(choice_form(row.given), row.want) << row.given;
}

// A `json_schema` that is absent, lacks a name, has a non-bool strict or is not an object fails
// the schema form. Such an input is then read as simple, which keeps `json_schema` as an unknown
// member. The schema form writes name, description, schema, strict and then unknowns. It drops
// null description and schema but keeps `"strict":null`, and the inner schema keeps its own member
// order.
TEST(ResponseFormat, JsonSchemaThenSimpleAndAMalformedSchemaStaysAmongUnknownMembers) {
  constexpr std::string_view kNoForm =
      "data did not match any variant of untagged enum ChatCompletionResponseFormat";
  const Row rows[] = {
      {R"({"type":"json_object"})", R"(simple {"type":"json_object"})"},
      {R"({"type":"json_schema"})", R"(simple {"type":"json_schema"})"},
      {R"({"json_schema":{"strict":true,"schema":{"b":1,"a":2},"name":"n","description":"d","v":1},"type":"json_schema","k":0})",
       R"(json_schema {"type":"json_schema","json_schema":{"name":"n","description":"d","schema":{"b":1,"a":2},"strict":true,"v":1},"k":0})"},
      {R"({"type":"json_schema","json_schema":{"name":"n","strict":null,"schema":null,"description":null}})",
       R"(json_schema {"type":"json_schema","json_schema":{"name":"n","strict":null}})"},
      // A malformed json_schema: no name, strict as a string, not an object.
      {R"({"type":"json_schema","json_schema":{"schema":{}}})",
       R"(simple {"type":"json_schema","json_schema":{"schema":{}}})"},
      {R"({"type":"json_schema","json_schema":{"name":"n","strict":"yes"}})",
       R"(simple {"type":"json_schema","json_schema":{"name":"n","strict":"yes"}})"},
      {R"({"type":"json_schema","json_schema":[]})", R"(simple {"type":"json_schema","json_schema":[]})"},
      // json_schema twice fails the schema form; the simple form keeps the later one.
      {R"({"type":"json_schema","json_schema":{"name":"a"},"json_schema":{"name":"b"}})",
       R"(simple {"type":"json_schema","json_schema":{"name":"b"}})"},
      // No string `type`, or `type` twice: neither form.
      {R"({"type":"text","type":"text"})", std::string(kNoForm) + " at line 1 column 29"},
      {R"({"json_schema":{"name":"n"}})", std::string(kNoForm) + " at line 1 column 28"},
      {R"("json_object")", std::string(kNoForm) + " at line 1 column 13"},
  };
  // Streaming the given text onto a failure names the row that failed.
  for (const Row& row : rows) EXPECT_EQ(format_form(row.given), row.want) << row.given;
}

// Reads a request whose only members are empty messages and the given response_format, and returns
// the request written back or the fault.
TEST(ResponseFormat, ARequestFailsOnAFormatOfNoFormAndDropsANullOne) {
  auto outcome = [](std::string_view format) {
    auto request = CreateChatCompletionRequest::from_json(R"({"messages":[],"response_format":)" +
                                                          std::string(format) + "}");
    return request ? json::to_json(*request) : request.error().to_string();
  };
  // A null format is dropped, and the written request gains `"model":""` although the text had no
  // model.
  EXPECT_EQ(outcome("null"), R"({"model":"","messages":[]})");
  EXPECT_EQ(outcome(R"("json")"),
            "invalid input: data did not match any variant of untagged enum ChatCompletionResponseFormat "
            "at line 1 column 40");
  // A syntax fault inside the format is the reader's own message, not the union's no-form fault.
  EXPECT_EQ(outcome(R"({"type":"text",})"), "invalid input: trailing comma at line 1 column 49");
}

// to_value followed by to_string must give back the given text byte for byte, for the named, mode
// and raw tool-choice forms alike.
TEST(ToolChoiceAndResponseFormat, ValueFormsMatchTheTextForms) {
  for (std::string_view text : {R"({"type":"function","function":{"name":"f","a":1},"b":2})", R"("auto")",
                                R"({"type":"function"})", "[1,2]"}) {
    auto choice = json::from_json<ChatCompletionToolChoiceOption>(text);
    ASSERT_TRUE(choice);
    EXPECT_EQ(json::to_string(ChatCompletionToolChoiceOption::to_value(*choice)), text);
  }
  // Covers both format forms: the schema form keeps `"strict":null` and the unknown `x`, and the
  // simple form keeps a non-object `json_schema` of 7.
  for (std::string_view text :
       {R"({"type":"json_schema","json_schema":{"name":"n","schema":{},"strict":null},"x":1})",
        R"({"type":"text","json_schema":7})"}) {
    auto format = json::from_json<ChatCompletionResponseFormat>(text);
    ASSERT_TRUE(format);
    EXPECT_EQ(json::to_string(ChatCompletionResponseFormat::to_value(*format)), text);
  }
}

}  // namespace
}  // namespace corvane::openai
