/*
 * Tests the request record of the messages API. CreateMessageRequest::write_json writes a request
 * built in code, and the *_from_value readers parse its pieces from json::Value: content, system,
 * tools, stop sequences, tool choice, thinking and output config. The writing tests fix member
 * order, the omission of absent optionals, float formatting, and raw pieces written exactly as
 * held. The reading tests go through testing::value_round_trip, where each row expects either the
 * written JSON or the fault text. Tagged pieces pick their variant from their `type` member.
 */
#include "gateway/anthropic/api/messages/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "anthropic/wire_testing.h"

namespace corvane::anthropic {
namespace {

using testing::Row;
using testing::value_round_trip;

// Writes into a fresh string, so each check sees only that request's output.
std::string written(const CreateMessageRequest& request) {
  std::string out;
  request.write_json(out);
  return out;
}

// Only the model is set. Every other member keeps its default, which writes as an empty messages
// array and max_tokens 0.
CreateMessageRequest minimal() {
  CreateMessageRequest request;
  request.model = "claude-sonnet-4-5";
  return request;
}

TEST(CreateMessageRequest, WritesOnlyWhatIsPresent) {
  // No turns, max_tokens 0, every optional member absent.
  EXPECT_EQ(written(minimal()), R"({"model":"claude-sonnet-4-5","messages":[],"max_tokens":0})");

  CreateMessageRequest request = minimal();
  request.max_tokens = 1024;
  // String content is written as a bare JSON string, not as an array of blocks.
  request.messages.push_back({.role = "user", .content = MessageContent("Hello"), .unknown_fields = {}});
  RequestMessage turn{.role = "assistant", .content = {}, .unknown_fields = {}};
  turn.content = MessageContent(std::vector<ContentBlock>{
      ContentBlock(
          TextBlock{.text = "Hi", .cache_control = json::Tri<CacheControl>::null(), .unknown_fields = {}}),
      ContentBlock(json::parse(R"({"b":1,"type":"x"})").value())});
  // A turn's unknown members are written after role and content.
  turn.unknown_fields.push_back_new("name", json::Value("n"));
  request.messages.push_back(std::move(turn));
  request.system = SystemPrompt(std::vector<ContentBlock>{ContentBlock(
      TextBlock{.text = "Be brief.",
                .cache_control = CacheControl{.type = "ephemeral", .ttl = "1h", .unknown_fields = {}},
                .unknown_fields = {}})});
  request.temperature = 1.0;
  request.top_p = 0.25;
  // An empty stop sequence is kept and written.
  request.stop_sequences = std::vector<std::string>{"\n\nHuman:", ""};
  request.stream = true;
  CustomTool tool{
      .name = "get_weather",
      .description = std::nullopt,
      .input_schema = json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})").value(),
      .strict = true,
      .cache_control = json::Tri<CacheControl>::null(),
      .unknown_fields = {}};
  request.tools =
      std::vector<Tool>{Tool(std::move(tool)),
                        Tool(json::parse(R"({"type":"web_search_20250305","name":"web_search"})").value())};
  request.tool_choice = ToolChoice(
      std::in_place_index<ToolChoice::Tool>,
      ToolChoiceTool{.name = "get_weather", .disable_parallel_tool_use = std::nullopt, .unknown_fields = {}});
  request.thinking =
      ThinkingConfig(std::in_place_index<ThinkingConfig::Enabled>,
                     ThinkingEnabled{.budget_tokens = 2048, .display = std::nullopt, .unknown_fields = {}});
  OutputConfig output;
  // A schema holding a default json::Value is written as "schema":null. A nullopt schema, used
  // further down, is omitted instead.
  output.format = OutputFormat{.type = "json_schema", .schema = json::Value(), .unknown_fields = {}};
  output.effort = "high";
  request.output_config = std::move(output);
  // Unknown members follow the named ones, even one that repeats a name.
  request.unknown_fields.push_back_new("temperature", json::Value(0.5));
  request.unknown_fields.push_back_new("metadata", json::parse(R"({"user_id":"u"})").value());

  EXPECT_EQ(
      written(request),
      R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":"Hello"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Hi","cache_control":null},{"b":1,"type":"x"}],"name":"n"}],)"
      R"("max_tokens":1024,)"
      R"("system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
      R"("temperature":1.0,"top_p":0.25,"stop_sequences":["\n\nHuman:",""],"stream":true,)"
      R"("tools":[{"name":"get_weather","input_schema":{"type":"object","properties":{"city":{"type":"string"}}},)"
      R"("strict":true,"cache_control":null},{"type":"web_search_20250305","name":"web_search"}],)"
      R"("tool_choice":{"type":"tool","name":"get_weather"},)"
      R"("thinking":{"type":"enabled","budget_tokens":2048},)"
      R"("output_config":{"format":{"type":"json_schema","schema":null},"effort":"high"},)"
      R"("temperature":0.5,"metadata":{"user_id":"u"}})");
}

TEST(CreateMessageRequest, FloatsAndTaggedPieces) {
  const struct {
    double temperature;
    std::string_view want;
  } floats[] = {
      {1.0, "1.0"},
      {0.7, "0.7"},
      {-0.0, "-0.0"},
      {1e-7, "1e-7"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& row : floats) {
    CreateMessageRequest request = minimal();
    request.temperature = row.temperature;
    // top_p gets the same value, so both float members go through the same formatting.
    request.top_p = row.temperature;
    EXPECT_EQ(written(request),
              R"({"model":"claude-sonnet-4-5","messages":[],"max_tokens":0,"temperature":)" +
                  std::string(row.want) + R"(,"top_p":)" + std::string(row.want) + "}");
  }

  CreateMessageRequest request = minimal();
  // The largest u32 is written in full.
  request.max_tokens = 4294967295;
  request.thinking = ThinkingConfig(std::in_place_index<ThinkingConfig::Disabled>);
  request.tool_choice = ToolChoice(std::in_place_index<ToolChoice::Any>,
                                   ToolChoiceMode{.disable_parallel_tool_use = false, .unknown_fields = {}});
  request.output_config = OutputConfig{
      .format = OutputFormat{.type = "json_schema", .schema = std::nullopt, .unknown_fields = {}},
      .effort = std::nullopt,
      .unknown_fields = {}};
  EXPECT_EQ(
      written(request),
      R"({"model":"claude-sonnet-4-5","messages":[],"max_tokens":4294967295,)"
      R"("tool_choice":{"type":"any","disable_parallel_tool_use":false},"thinking":{"type":"disabled"},)"
      R"("output_config":{"format":{"type":"json_schema"}}})");
  // Raw pieces are written exactly as held.
  request.tool_choice = ToolChoice(json::parse(R"({"name":"n","type":"future"})").value());
  request.thinking = ThinkingConfig(json::parse(R"({"budget":1,"type":"later"})").value());
  // Resetting output_config removes the member from the output entirely.
  request.output_config.reset();
  EXPECT_EQ(written(request),
            R"({"model":"claude-sonnet-4-5","messages":[],"max_tokens":4294967295,)"
            R"("tool_choice":{"name":"n","type":"future"},"thinking":{"budget":1,"type":"later"}})");
}

TEST(RequestPieces, ReadFromValues) {
  // A string or an array of blocks reads. Anything else, including an array whose text block lacks
  // text, fails with the single untagged-enum message rather than the block's own fault.
  const Row content[] = {
      {R"("hi")", R"("hi")"},
      {R"([{"type":"text","text":"a"},{"type":"server_tool_use","id":"s"}])",
       R"([{"type":"text","text":"a"},{"type":"server_tool_use","id":"s"}])"},
      {"[]", "[]"},
      {"5", "data did not match any variant of untagged enum MessageContent"},
      {R"([{"type":"text"}])", "data did not match any variant of untagged enum MessageContent"},
      {"null", "data did not match any variant of untagged enum MessageContent"},
  };
  for (const Row& row : content) {
    EXPECT_EQ(value_round_trip(row.given, message_content_from_value), row.want) << row.given;
  }
  // An object is neither a string nor a block array.
  EXPECT_EQ(value_round_trip("{}", system_prompt_from_value),
            "data did not match any variant of untagged enum SystemPrompt");
  EXPECT_EQ(value_round_trip(R"([{"type":"text","text":"s"}])", system_prompt_from_value),
            R"([{"type":"text","text":"s"}])");

  const Row tools[] = {
      // An element that is not a custom tool is kept whole, not a failure.
      {R"([{"name":"t","input_schema":{"type":"object"},"description":null,"strict":null,"cache_control":null,"x":1},)"
       R"({"name":"no_schema"},{"type":"bash_20250124","name":"bash"},7])",
       R"([{"name":"t","input_schema":{"type":"object"},"cache_control":null,"x":1},)"
       R"({"name":"no_schema"},{"type":"bash_20250124","name":"bash"},7])"},
      {R"([{"input_schema":null,"name":"t","description":"d","strict":false}])",
       R"([{"name":"t","description":"d","input_schema":null,"strict":false}])"},
      {R"({"name":"t"})", "invalid type: map, expected a sequence"},
  };
  for (const Row& row : tools)
    EXPECT_EQ(value_round_trip(row.given, tools_from_value), row.want) << row.given;

  // Each element must be a string, and one bad element fails the whole list.
  const Row stops[] = {
      {R"(["a",""])", R"(["a",""])"},
      {R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {R"("a")", R"(invalid type: string "a", expected a sequence)"},
  };
  for (const Row& row : stops) {
    EXPECT_EQ(value_round_trip(row.given, stop_sequences_from_value), row.want) << row.given;
  }
}

TEST(RequestPieces, ToolChoiceAndThinkingDispatchOnTheirTag) {
  const Row choices[] = {
      {R"({"type":"auto","x":1,"disable_parallel_tool_use":true})",
       R"({"type":"auto","disable_parallel_tool_use":true,"x":1})"},
      {R"({"type":"auto","a":1,"b":2})", R"({"type":"auto","b":2,"a":1})"},
      {R"({"type":"none","disable_parallel_tool_use":null})", R"({"type":"none"})"},
      {R"({"type":"any"})", R"({"type":"any"})"},
      {R"({"name":"n","type":"tool"})", R"({"type":"tool","name":"n"})"},
      {R"({"type":"required","a":1})", R"({"type":"required","a":1})"},
      {R"({"type":"tool"})", "missing field `name`"},
      {R"({"type":"any","disable_parallel_tool_use":"no"})",
       R"(invalid type: string "no", expected a boolean)"},
      {R"("auto")", "missing field `type`"},
  };
  for (const Row& row : choices) {
    EXPECT_EQ(value_round_trip(row.given, tool_choice_from_value), row.want) << row.given;
  }
  // The tag decides which of the shared bodies it is.
  EXPECT_EQ(tool_choice_from_value(json::parse(R"({"type":"none"})").value())->index(), ToolChoice::None);

  const Row thinking[] = {
      {R"({"type":"enabled","budget_tokens":1024,"display":"summarized"})",
       R"({"type":"enabled","budget_tokens":1024,"display":"summarized"})"},
      {R"({"type":"enabled","budget_tokens":1024.0})", "invalid type: floating point `1024.0`, expected u32"},
      {R"({"type":"enabled","budget_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"enabled"})", "missing field `budget_tokens`"},
      {R"({"type":"adaptive","display":null,"x":[]})", R"({"type":"adaptive","x":[]})"},
      {R"({"type":"disabled","budget_tokens":5})", R"({"type":"disabled","budget_tokens":5})"},
      {R"({"type":"Enabled","budget_tokens":1.5})", R"({"type":"Enabled","budget_tokens":1.5})"},
      {R"({"type":false})", "`type` must be a string naming the variant, found false"},
  };
  for (const Row& row : thinking) {
    EXPECT_EQ(value_round_trip(row.given, thinking_config_from_value), row.want) << row.given;
  }

  const Row outputs[] = {
      {R"({"format":{"type":"json_schema","schema":{"type":"object"},"name":"x"},"effort":"low","k":1})",
       R"({"format":{"type":"json_schema","schema":{"type":"object"},"name":"x"},"effort":"low","k":1})"},
      {R"({"format":null,"effort":null})", "{}"},
      {R"({"format":{"type":"json_schema","schema":null}})", R"({"format":{"type":"json_schema"}})"},
      {R"({"format":{"schema":{}}})", "missing field `type`"},
      {R"({"format":"json"})", R"(invalid type: string "json", expected struct OutputFormat)"},
      {"[]", "invalid type: sequence, expected struct OutputConfig"},
  };
  for (const Row& row : outputs) {
    EXPECT_EQ(value_round_trip(row.given, output_config_from_value), row.want) << row.given;
  }
}

}  // namespace
}  // namespace corvane::anthropic
