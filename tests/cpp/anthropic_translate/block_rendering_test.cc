/*
 * Tests render_content_blocks, serialize_content_block and render_tools, which turn gateway
 * content parts and tool specs into Anthropic Messages blocks or refuse them. block_text folds
 * each outcome into one string: the written block, "" when a part renders to nothing, or "error: "
 * and the refusal. Tables cover how tool call argument text becomes `input`, how each part kind
 * renders, and how a tool list stops at its first refusal.
 */
#include "gateway/anthropic/api/messages/block_rendering.h"

#include <gtest/gtest.h>

#include <string>

#include "anthropic_translate/anthropic_fixtures.h"
#include "json/record.h"

namespace corvane::anthropic {
namespace {

using namespace fixtures;

// The block as written, "" for nothing, or "error: " and the display text.
std::string block_text(const ContentPart& part) {
  // The result holds either an error or an optional block; an empty optional means the part is
  // dropped rather than refused.
  auto block = render_content_blocks(part);
  if (!block) return "error: " + block.error().to_string();
  if (!*block) return "";
  std::string out;
  serialize_content_block(**block, out);
  return out;
}

// nested_object(2) gives {"a":{"a":1}}; `levels` is the number of braces that nest.
std::string nested_object(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1";
  for (int i = 0; i < levels; ++i) text += "}";
  return text;
}

// Argument text must be one JSON object. Text that is empty or only whitespace, Unicode whitespace
// included, becomes {}. A no-break space before `{}` still makes it "not JSON", as do trailing
// text, a second value and nesting of 128. Nesting of 127 passes unchanged.
TEST(ToolCallArguments, AnObjectOrNothingElse) {
  const std::string deepest = nested_object(127);
  const std::string too_deep = nested_object(128);
  const struct {
    std::string arguments;
    std::string input;  // or the words of the refusal
  } cases[] = {
      {"", "{}"},
      {" \t\r\n", "{}"},
      {"\u00A0\u2028", "{}"},  // white space in the Unicode sense
      {R"( {"b":1,"a":[2]} )", R"({"b":1,"a":[2]})"},
      {deepest, deepest},
      {"[1]", "valid JSON but not an object"},
      {"\"text\"", "valid JSON but not an object"},
      {"null", "valid JSON but not an object"},
      {"{} x", "not JSON"},
      {"{}{}", "not JSON"},
      {R"({"a":)", "not JSON"},
      {"\u00A0{}", "not JSON"},
      {too_deep, "not JSON"},
  };
  for (const auto& c : cases) {
    const std::string out = block_text(tool_call("call_1", "lookup", c.arguments));
    // Rows whose expectation starts with "{" must render a tool_use block. Every other row must
    // render the refusal, which quotes the arguments as given.
    if (c.input.starts_with("{")) {
      EXPECT_EQ(out, R"({"type":"tool_use","id":"call_1","name":"lookup","input":)" + c.input + "}") << c.arguments;
    } else {
      EXPECT_EQ(out, "error: invalid input: tool call 'call_1' to 'lookup' has arguments that are " + c.input +
                         ", which Anthropic requires: " + c.arguments)
          << c.arguments;
    }
  }
}

// The rows show several rules. An empty CacheHint still writes cache_control with only its type.
// An empty document title is still written. A tool result with one uncached text collapses to a
// plain string; otherwise it is an array, and `is_error` appears only when true. Reasoning renders
// only when its provenance is exactly "anthropic", and a summary detail renders to nothing.
// Provider files, audio and Raw blocks are refused.
TEST(RenderContentBlocks, EachPartKind) {
  const gateway::CacheHint hour{.ttl = "1h"};
  const struct {
    ContentPart part;
    const char* block;
  } cases[] = {
      {text("t"), R"({"type":"text","text":"t"})"},
      {text("t", hour), R"({"type":"text","text":"t","cache_control":{"type":"ephemeral","ttl":"1h"}})"},
      {text("t", gateway::CacheHint{}), R"({"type":"text","text":"t","cache_control":{"type":"ephemeral"}})"},
      {image(url("https://x/i.png")), R"({"type":"image","source":{"type":"url","url":"https://x/i.png"}})"},
      {document(inline_bytes("application/pdf", "JVBE")),
       R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}})"},
      {document(url("u"), ""), R"({"type":"document","source":{"type":"url","url":"u"},"title":""})"},
      {document({gateway::MediaSource::ProviderFile{"file-9"}}),
       "error: invalid input: file reference 'file-9' was issued by another provider's files API, which "
       "Anthropic cannot resolve"},
      {audio(inline_bytes("audio/mp3", "AA")), "error: not implemented: an audio block on the anthropic renderer"},
      {tool_result("c", {text("one")}), R"({"type":"tool_result","tool_use_id":"c","content":"one"})"},
      {tool_result("c", {text("one", hour)}),
       R"({"type":"tool_result","tool_use_id":"c","content":[{"type":"text","text":"one","cache_control":{"type":"ephemeral","ttl":"1h"}}]})"},
      {tool_result("c", {text("a"), text("b")}, true),
       R"({"type":"tool_result","tool_use_id":"c","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"is_error":true})"},
      {tool_result("c", {}), R"({"type":"tool_result","tool_use_id":"c","content":[]})"},
      {tool_result("c", {reasoning("r", "openai_compat"), text("t")}),
       R"({"type":"tool_result","tool_use_id":"c","content":[{"type":"text","text":"t"}]})"},
      {tool_result("c", {text("t"), raw(R"({"type":"input_audio"})")}),
       "error: invalid input: a 'input_audio' content block has no Anthropic form: it came from another protocol "
       "and Anthropic would reject it"},
      {reasoning("r", "anthropic", "sig"), R"({"type":"thinking","thinking":"r","signature":"sig"})"},
      {reasoning("r", "anthropic"), R"({"type":"thinking","thinking":"r"})"},
      {reasoning("r", "Anthropic"), ""},
      {reasoning("r", std::nullopt), ""},
      {{ContentPart::Reasoning{.detail = {gateway::ReasoningDetail::Encrypted{"opaque"}},
                               .provenance = "anthropic",
                               .id = "rs_1"}},
       R"({"type":"redacted_thinking","data":"opaque"})"},
      {{ContentPart::Reasoning{
           .detail = {gateway::ReasoningDetail::Summary{"s"}}, .provenance = "anthropic", .id = {}}},
       ""},
      {raw(R"("s")"),
       "error: invalid input: a '\"s\"' content block has no Anthropic form: it came from another protocol and "
       "Anthropic would reject it"},
      {raw(R"({"type":7})"),
       "error: invalid input: a '{\"type\":7}' content block has no Anthropic form: it came from another protocol "
       "and Anthropic would reject it"},
  };
  // Streaming the expected block names the failing case.
  for (const auto& c : cases) EXPECT_EQ(block_text(c.part), c.block) << c.block;
}

// Tools keep their order, and optional members are written only when set. The dialect extras
// `{"x":1}` do not appear in the output. One tool with null parameters refuses the whole list,
// though the tool before it is fine.
TEST(RenderTools, CustomToolsInOrderOrTheFirstRefusal) {
  gateway::ToolSpec full = tool("f", value_of(R"({"type":"object"})"));
  full.description = "Finds.";
  full.strict = false;
  full.cache = gateway::CacheHint{};
  full.extras = anthropic_kept(R"({"x":1})");
  auto tools = render_tools({full, tool("g", json::Object())});
  ASSERT_TRUE(tools.has_value());
  EXPECT_EQ(json::to_json(*tools),
            R"([{"name":"f","description":"Finds.","input_schema":{"type":"object"},"strict":false,)"
            R"("cache_control":{"type":"ephemeral"}},{"name":"g","input_schema":{}}])");
  auto refused = render_tools({tool("g", json::Object()), tool("h", nullptr)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "not implemented: a tool with no arguments schema on the anthropic renderer");
}

}  // namespace
}  // namespace corvane::anthropic
