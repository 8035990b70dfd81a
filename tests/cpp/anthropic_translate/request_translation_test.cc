/*
 * Checks render_messages_request, which turns a neutral GatewayRequest into an Anthropic Messages
 * body or a refusal. rendered returns the serialized body, or "error: " plus the error text, so
 * each case is a single string comparison. The tests cover how pass-through members under the
 * provider's extras entry merge with the written fields, and the member order that results. They
 * also cover tool_choice with parallel calls, thinking and output_config, system turns and
 * tool-turn runs, max_tokens fallback, the order in which refusals are reported, the nesting
 * bound, and a full chat completions request. neutral() with no turns renders as kHead plus a
 * closing brace.
 */
#include "gateway/anthropic/api/messages/request_translation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "anthropic_translate/anthropic_fixtures.h"
#include "gateway/openai_compat/api/chat_completions/request_translation.h"

namespace corvane::anthropic {
namespace {

using namespace fixtures;
using gateway::GatewayToolChoice;
using gateway::ThinkingMode;

// The body as posted, or "error: " and the display text.
std::string rendered(const GatewayRequest& request, std::string_view provider = "anthropic",
                     std::optional<std::uint32_t> ceiling = {}) {
  // The ceiling is used only when the request has no max_tokens; without either, rendering is
  // refused.
  auto out = render_messages_request(request, provider, ceiling);
  if (!out) return "error: " + out.error().to_string();
  std::string body;
  out->write_json(body);
  return body;
}

// kHead is left unclosed so that each test can append its expected members and the closing brace.
const std::string kHead = R"({"model":"claude","messages":[],"max_tokens":64)";

TEST(RenderMessagesRequest, PassThroughMembersAndTopKInTheirOrder) {
  GatewayRequest r = neutral();
  r.top_k = 3;
  r.extras = anthropic_kept(R"({"a":1,"tools":"not a list","b":2})");
  // Pass-through members follow the written ones and keep their order; "tools" is dropped because
  // its value is not a list. top_k is written after them.
  EXPECT_EQ(rendered(r), kHead + R"(,"a":1,"b":2,"top_k":3})");
  // Taking `system` out moves the appended top_k into its place.
  r.extras = anthropic_kept(R"({"system":"S","a":1,"b":2})");
  EXPECT_EQ(rendered(r), kHead + R"(,"system":"S","top_k":3,"a":1,"b":2})");

  r.top_k = 40;
  r.extras = {};
  r.reasoning = gateway::ReasoningConfig{.effort = "high", .budget = {}, .mode = {}, .exclude = {}};
  // effort is written as output_config.effort, placed before top_k.
  EXPECT_EQ(rendered(r), kHead + R"(,"output_config":{"effort":"high"},"top_k":40})");
  r.extras = anthropic_kept(R"({"top_k":5})");
  // A pass-through top_k replaces the request's own value, 40, with 5.
  EXPECT_EQ(rendered(r), kHead + R"(,"output_config":{"effort":"high"},"top_k":5})");

  // The provider's own entry lays over "anthropic"; "openai_compat" is never read.
  r = neutral();
  r.extras = {{"anthropic", value_of(R"({"a":1,"b":2})")},
              {"claude-host", value_of(R"({"b":3,"c":4})")},
              {"openai_compat", value_of(R"({"seed":1})")}};
  // The provider's entry is laid over "anthropic" member by member: b becomes 3 and c is added.
  // Naming openai_compat as the provider still reads only the "anthropic" entry.
  EXPECT_EQ(rendered(r, "claude-host"), kHead + R"(,"a":1,"b":3,"c":4})");
  EXPECT_EQ(rendered(r, "openai_compat"), kHead + R"(,"a":1,"b":2})");
}

TEST(RenderMessagesRequest, ManyPassThroughMembersKeepTheirOrder) {
  using openai::fixtures::many_members;
  using openai::fixtures::many_members_after_take;
  using openai::fixtures::numbered_members;
  GatewayRequest r =
      neutral({turn(Role::User, {text("hi")}, anthropic_kept(R"({"role":"user")" + many_members("m") + "}"))});
  // The pass-through members number about three hundred, with system placed in their middle and
  // one name repeated at the end.
  r.extras = anthropic_kept(R"({"a0":0)" + numbered_members("a", 1, 150) + R"(,"system":"S")" +
                            numbered_members("a", 150, 300) + R"(,"a3":"again"})");
  // The turn's role is taken from the front of its members, the request's
  // system from their middle: each time the last member takes the freed place.
  EXPECT_EQ(rendered(r), R"({"model":"claude","messages":[{"role":"user","content":"hi")" +
                             many_members_after_take("m") + R"(}],"max_tokens":64,"system":"S")" +
                             numbered_members("a", 0, 150, 3) + numbered_members("a", 299, 300) +
                             numbered_members("a", 150, 299) + "}");
}

TEST(RenderMessagesRequest, ToolChoiceByParallelToolCalls) {
  using Choice = GatewayToolChoice;
  const std::optional<Choice> choices[] = {
      std::nullopt, Choice{Choice::Auto{}}, Choice{Choice::None{}}, Choice{Choice::Required{}},
      Choice{Choice::Named{"g"}}};
  const std::optional<bool> parallel[] = {std::nullopt, false, true};
  // Rows: the choices above; columns: parallel unset, false, true.
  const char* expected[5][3] = {
      {"", R"({"type":"auto","disable_parallel_tool_use":true})", ""},
      {R"({"type":"auto"})", R"({"type":"auto","disable_parallel_tool_use":true})", R"({"type":"auto"})"},
      {R"({"type":"none"})", R"({"type":"none"})", R"({"type":"none"})"},
      {R"({"type":"any"})", R"({"type":"any","disable_parallel_tool_use":true})", R"({"type":"any"})"},
      {R"({"type":"tool","name":"g"})", R"({"type":"tool","name":"g","disable_parallel_tool_use":true})",
       R"({"type":"tool","name":"g"})"},
  };
  const std::string tools = R"(,"tools":[{"name":"f","input_schema":{}}])";
  for (std::size_t c = 0; c < 5; ++c) {
    for (std::size_t p = 0; p < 3; ++p) {
      GatewayRequest r = neutral();
      r.tools = {tool("f", json::Object())};
      r.tool_choice = choices[c];
      r.parallel_tool_calls = parallel[p];
      // An empty expected string means tool_choice is left out of the body altogether.
      const std::string choice = *expected[c][p] ? std::string(R"(,"tool_choice":)") + expected[c][p] : "";
      EXPECT_EQ(rendered(r), kHead + tools + choice + "}") << c << " " << p;
    }
  }
  // No tools and no choice: nothing to say about parallel calls.
  GatewayRequest r = neutral();
  r.parallel_tool_calls = false;
  EXPECT_EQ(rendered(r), kHead + "}");
  // A pass-through choice is used as read, even against parallel_tool_calls false.
  r.tools = {tool("f", json::Object())};
  r.extras = anthropic_kept(R"({"tool_choice":{"type":"auto"}})");
  EXPECT_EQ(rendered(r), kHead + tools + R"(,"tool_choice":{"type":"auto"}})");
}

TEST(RenderMessagesRequest, ThinkingAndOutputConfig) {
  using Format = gateway::GatewayResponseFormat;
  const auto reasoning = [](std::optional<std::string> effort, std::optional<std::uint32_t> budget,
                            std::optional<ThinkingMode> mode, std::optional<bool> exclude) {
    return gateway::ReasoningConfig{.effort = effort, .budget = budget, .mode = mode, .exclude = exclude};
  };
  const Format schema{Format::JsonSchema{.name = "n", .schema = value_of(R"({"type":"object"})"), .strict = true}};
  const struct {
    std::optional<gateway::ReasoningConfig> reasoning;
    std::optional<Format> format;
    // The tail is appended to kHead, unless it starts with "error", in which case it is the whole
    // expected output.
    const char* tail;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {reasoning("low", {}, {}, {}), std::nullopt, R"(,"output_config":{"effort":"low"})"},
      {reasoning("low", {}, ThinkingMode::Off, {}), std::nullopt,
       R"(,"thinking":{"type":"disabled"},"output_config":{"effort":"low"})"},
      {reasoning({}, 2048, {}, true), std::nullopt,
       R"(,"thinking":{"type":"enabled","budget_tokens":2048,"display":"omitted"})"},
      {reasoning({}, 2048, ThinkingMode::On, {}), std::nullopt,
       R"(,"thinking":{"type":"enabled","budget_tokens":2048})"},
      {reasoning({}, {}, ThinkingMode::On, false), std::nullopt,
       R"(,"thinking":{"type":"adaptive","display":"summarized"})"},
      {reasoning({}, 100, ThinkingMode::Off, {}), std::nullopt, R"(,"thinking":{"type":"disabled"})"},
      {reasoning({}, {}, {}, {}), std::nullopt, ""},
      {std::nullopt, Format{Format::Text{}}, ""},
      {std::nullopt, schema, R"(,"output_config":{"format":{"type":"json_schema","schema":{"type":"object"}}})"},
      {reasoning("max", {}, ThinkingMode::On, {}), schema,
       R"(,"thinking":{"type":"adaptive"},"output_config":{"format":{"type":"json_schema","schema":{"type":"object"}},)"
       R"("effort":"max"})"},
      {std::nullopt, Format{Format::JsonObject{}},
       "error: not implemented: a schema-less json_object response format on the anthropic renderer"},
      {reasoning({}, {}, ThinkingMode::Off, true), std::nullopt,
       "error: not implemented: a reasoning exclusion with no thinking mode on the anthropic renderer"},
      {reasoning("high", {}, {}, false), std::nullopt,
       "error: not implemented: a reasoning exclusion with no thinking mode on the anthropic renderer"},
  };
  for (const auto& c : cases) {
    GatewayRequest r = neutral();
    r.reasoning = c.reasoning;
    r.response_format = c.format;
    const std::string tail = c.tail;
    EXPECT_EQ(rendered(r), tail.starts_with("error") ? tail : kHead + tail + "}") << c.tail;
  }

  // Pass-through thinking that does not read is dropped, and rendered from the settings.
  GatewayRequest r = neutral();
  r.reasoning = reasoning({}, {}, ThinkingMode::On, {});
  // A pass-through thinking that is not a string-free object with a type is dropped, and thinking
  // is rendered from the settings as adaptive.
  for (const char* kept : {R"({"thinking":"on"})", R"({"thinking":{"budget_tokens":5}})"}) {
    r.extras = anthropic_kept(kept);
    EXPECT_EQ(rendered(r), kHead + R"(,"thinking":{"type":"adaptive"}})") << kept;
  }
  // A readable pass-through output_config wins and the response format is not examined.
  r.response_format = Format{Format::JsonObject{}};
  r.extras = anthropic_kept(R"({"output_config":{"effort":"low"},"thinking":{"type":"disabled"}})");
  // Because the readable pass-through output_config is used, the json_object format, refused
  // elsewhere, causes no error here.
  EXPECT_EQ(rendered(r), kHead + R"(,"thinking":{"type":"disabled"},"output_config":{"effort":"low"}})");
}

TEST(RenderMessagesRequest, SystemTurnsAndTurnRuns) {
  // Two system turns become an array of text blocks. A single one becomes a plain string, unless
  // it carries a cache hint, which forces the block form. An empty system turn adds nothing, and a
  // system turn after a user turn is refused.
  EXPECT_EQ(rendered(neutral({turn(Role::System, {text("A")}), turn(Role::System, {text("B")}),
                              turn(Role::User, {text("C")})})),
            R"({"model":"claude","messages":[{"role":"user","content":"C"}],"max_tokens":64,)"
            R"("system":[{"type":"text","text":"A"},{"type":"text","text":"B"}]})");
  EXPECT_EQ(rendered(neutral({turn(Role::System, {text("A")}), turn(Role::User, {text("C")})})),
            R"({"model":"claude","messages":[{"role":"user","content":"C"}],"max_tokens":64,"system":"A"})");
  EXPECT_EQ(rendered(neutral({turn(Role::System, {text("A", gateway::CacheHint{})})})),
            kHead + R"(,"system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}}]})");
  EXPECT_EQ(rendered(neutral({turn(Role::System, {}), turn(Role::System, {text("only")})})),
            kHead + R"(,"system":"only"})");
  EXPECT_EQ(rendered(neutral({turn(Role::User, {text("C")}), turn(Role::System, {text("A")})})),
            "error: not implemented: a system message after the conversation has started on the anthropic renderer");

  // Consecutive tool turns merge into one user turn of tool_result blocks. Empty arguments render
  // as input {}, and a result with no parts as content []. A single text result collapses to a
  // string. A reasoning part from another provenance is dropped, which leaves an empty content.
  EXPECT_EQ(
      rendered(neutral({turn(Role::Assistant, {tool_call("c1", "f", "{}"), tool_call("c2", "f", "")}),
                        turn(Role::Tool, {tool_result("c1", {text("one")})}),
                        turn(Role::Tool, {tool_result("c2", {text("two")}, true)}),
                        turn(Role::Tool, {tool_result("c3", {})}), turn(Role::User, {text("next")}),
                        turn(Role::Assistant, {text("cached", gateway::CacheHint{.ttl = "1h"})}),
                        turn(Role::User, {reasoning("hidden", "openai_compat")})})),
      R"({"model":"claude","messages":[)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{}},)"
      R"({"type":"tool_use","id":"c2","name":"f","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"one"},)"
      R"({"type":"tool_result","tool_use_id":"c2","content":"two","is_error":true},)"
      R"({"type":"tool_result","tool_use_id":"c3","content":[]}]},)"
      R"({"role":"user","content":"next"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"cached","cache_control":{"type":"ephemeral","ttl":"1h"}}]},)"
      R"({"role":"user","content":[]}],"max_tokens":64})");

  // A turn's own role and content override; a tool turn with its own content stands alone, and the
  // pass-through members of the run's later turns are not used.
  EXPECT_EQ(rendered(neutral({turn(Role::Tool, {tool_result("a", {text("1")})}, anthropic_kept(R"({"x":1})")),
                              turn(Role::Tool, {tool_result("b", {text("2")})}, anthropic_kept(R"({"y":2})")),
                              turn(Role::Tool, {}, anthropic_kept(R"({"content":"own","role":"user"})")),
                              turn(Role::User, {text("u")}, anthropic_kept(R"({"role":7,"content":{},"z":3})"))})),
            R"({"model":"claude","messages":[{"role":"user","content":[)"
            R"({"type":"tool_result","tool_use_id":"a","content":"1"},{"type":"tool_result","tool_use_id":"b","content":"2"}],)"
            R"("x":1},{"role":"user","content":"own"},{"role":"user","content":"u","z":3}],"max_tokens":64})");
}

TEST(RenderMessagesRequest, ModelMaxTokensSamplingStopAndStream) {
  GatewayRequest r = neutral();
  r.model = "claude-x";
  r.max_tokens.reset();
  // With no max_tokens, the ceiling 8192 is written. Without a ceiling, rendering is refused with
  // the model named.
  EXPECT_EQ(rendered(r, "anthropic", 8192), R"({"model":"claude-x","messages":[],"max_tokens":8192})");
  EXPECT_EQ(rendered(r),
            "error: invalid input: 'claude-x' needs a max_tokens: Anthropic requires one and the roster documents "
            "no output ceiling for this model");
  r.max_tokens = 0;
  // A max_tokens of zero is written as given, and the ceiling is ignored.
  EXPECT_EQ(rendered(r, "anthropic", 8192), R"({"model":"claude-x","messages":[],"max_tokens":0})");

  r = neutral();
  r.temperature = 0.7;
  r.top_p = 0.9;
  r.stop = {"END"};
  r.stream = true;
  EXPECT_EQ(rendered(r), kHead + R"(,"temperature":0.7,"top_p":0.9,"stop_sequences":["END"],"stream":true})");
  r.stream = false;
  r.extras = anthropic_kept(R"({"stop_sequences":[]})");
  // An empty pass-through stop_sequences list reads and replaces the request's stop, and stream
  // false writes nothing.
  EXPECT_EQ(rendered(r), kHead + R"(,"temperature":0.7,"top_p":0.9,"stop_sequences":[]})");
  r.extras = anthropic_kept(R"({"stop_sequences":"END"})");
  // A string instead of a list does not read, so it is dropped and the request's own stop list is
  // written.
  EXPECT_EQ(rendered(r), kHead + R"(,"temperature":0.7,"top_p":0.9,"stop_sequences":["END"]})");
}

TEST(RenderMessagesRequest, PassThroughMembersNamedLikeWrittenOnesReplaceThemOnce) {
  GatewayRequest r = neutral();
  r.temperature = 0.7;
  r.stream = true;
  r.extras = anthropic_kept(R"({"temperature":0.2,"a":1,"model":"other","stream":false})");
  // [temperature, a, model, stream]: each settled name leaves, the last member moving into its place.
  EXPECT_EQ(rendered(r), R"({"model":"other","messages":[],"max_tokens":64,"temperature":0.2,"stream":false,"a":1})");
  // Values that do not read are dropped, and the rendered member is written once.
  r.extras = anthropic_kept(R"({"temperature":"hot","max_tokens":-1,"messages":{}})");
  // Unreadable temperature, max_tokens and messages are dropped, and each written member appears
  // once.
  EXPECT_EQ(rendered(r), kHead + R"(,"temperature":0.7,"stream":true})");
  // A pass-through max_tokens wins, and stands in for the missing one.
  r.extras = anthropic_kept(R"({"max_tokens":10})");
  EXPECT_EQ(rendered(r), R"({"model":"claude","messages":[],"max_tokens":10,"temperature":0.7,"stream":true})");
  r.max_tokens.reset();
  // With the request's max_tokens reset, the pass-through 10 stands in for it, so neither the
  // ceiling nor a refusal is needed.
  EXPECT_EQ(rendered(r), R"({"model":"claude","messages":[],"max_tokens":10,"temperature":0.7,"stream":true})");
  // A member the request leaves out is written once, among the unknown members.
  r.stream = false;
  r.extras = anthropic_kept(R"({"stream":"yes","max_tokens":10})");
  // Since stream false writes no member, the unreadable pass-through "yes" is not replaced; it
  // stays among the unknown members as written.
  EXPECT_EQ(rendered(r), R"({"model":"claude","messages":[],"max_tokens":10,"temperature":0.7,"stream":"yes"})");
}

TEST(RenderMessagesRequest, RefusalsInTheirOrder) {
  // Each step peels off the fault that the previous render was refused for.
  const std::vector<std::pair<std::function<void(GatewayRequest&)>, std::string>> faults = {
      {[](GatewayRequest& r) {
         r.messages.push_back(turn(Role::User, {tool_result("t", {tool_result("u", {audio(inline_bytes("audio/mp3", "AA"))})})}));
       },
       "not implemented: an audio block on the anthropic renderer"},
      {[](GatewayRequest& r) { r.cache = gateway::CacheHint{}; },
       "not implemented: a request-level cache hint on the anthropic renderer"},
      {[](GatewayRequest& r) {
         r.reasoning = gateway::ReasoningConfig{.effort = "high", .budget = {}, .mode = {}, .exclude = {}};
         // An effort setting alone turns thinking on, and an assistant turn holding a tool call
         // without an Anthropic snapshot is refused.
         r.messages.push_back(turn(Role::Assistant, {text("calling"), tool_call("c", "f", "{}")}));
       },
       "not implemented: extended thinking with a tool result on the anthropic renderer: Anthropic wants the "
       "assistant turn holding a tool call to open with its own signed thinking block, and chat completions has "
       "no field to carry one back"},
      {[](GatewayRequest& r) {
         r.messages.push_back(turn(Role::User, {tool_result("c", {image(inline_bytes("", "AAAA"))})}));
       },
       "not implemented: inline bytes with no media type on the anthropic renderer"},
      {[](GatewayRequest& r) {
         r.reasoning = gateway::ReasoningConfig{.effort = "high", .budget = {}, .mode = {}, .exclude = true};
       },
       "not implemented: a reasoning exclusion with no thinking mode on the anthropic renderer"},
      {[](GatewayRequest& r) { r.messages.push_back(turn(Role::System, {text("late")})); },
       "not implemented: a system message after the conversation has started on the anthropic renderer"},
      {[](GatewayRequest& r) { r.messages.push_back(turn(Role::User, {raw(R"({"type":"refusal","refusal":"no"})")})); },
       "invalid input: a 'refusal' content block has no Anthropic form: it came from another protocol and "
       "Anthropic would reject it"},
      {[](GatewayRequest& r) { r.tools = {tool("f", json::Object()), tool("g", nullptr)}; },
       "not implemented: a tool with no arguments schema on the anthropic renderer"},
      {[](GatewayRequest& r) { r.max_tokens.reset(); },
       "invalid input: 'claude' needs a max_tokens: Anthropic requires one and the roster documents no output "
       "ceiling for this model"},
      {[](GatewayRequest& r) {
         r.response_format = gateway::GatewayResponseFormat{gateway::GatewayResponseFormat::JsonObject{}};
       },
       "not implemented: a schema-less json_object response format on the anthropic renderer"},
  };
  for (std::size_t first = 0; first < faults.size(); ++first) {
    GatewayRequest r = neutral({turn(Role::User, {text("hi")})});
    // Every fault after first is applied too, so only check order can make the expected error the
    // one reported.
    for (std::size_t f = first; f < faults.size(); ++f) faults[f].first(r);
    auto out = render_messages_request(r, "anthropic", std::nullopt);
    ASSERT_FALSE(out.has_value()) << first;
    EXPECT_EQ(out.error().to_string(), faults[first].second) << first;
  }
  // Thinking that came in as Anthropic Messages carries its signed blocks: no refusal.
  GatewayRequest r = neutral({turn(Role::Assistant, {tool_call("c", "f", "{}")})});
  r.reasoning = gateway::ReasoningConfig{.effort = {}, .budget = {}, .mode = ThinkingMode::On, .exclude = {}};
  r.snapshot = gateway::WireSnapshot{.json = json::Object(), .dialect = gateway::Dialect::Anthropic};
  // With an Anthropic snapshot and thinking On, the tool-call turn passes. An OpenAiCompat
  // snapshot is refused, and turning thinking Off lets it pass again.
  EXPECT_TRUE(render_messages_request(r, "anthropic", std::nullopt).has_value());
  r.snapshot->dialect = gateway::Dialect::OpenAiCompat;
  EXPECT_FALSE(render_messages_request(r, "anthropic", std::nullopt).has_value());
  r.reasoning->mode = ThinkingMode::Off;
  EXPECT_TRUE(render_messages_request(r, "anthropic", std::nullopt).has_value());
}

TEST(RenderMessagesRequest, AudioIsRefusedWhereverItStandsAndNestingIsBounded) {
  const auto nested = [](int levels, ContentPart innermost) {
    ContentPart part = std::move(innermost);
    // Each loop wraps the part in one more tool_result, so levels counts the wrappers around the
    // innermost part.
    for (int i = 0; i < levels; ++i) part = tool_result("t", {std::move(part)});
    return part;
  };
  // Audio is refused at every depth tried, even inside a system turn.
  for (int depth : {0, 1, 5, 126}) {
    EXPECT_EQ(rendered(neutral({turn(Role::System, {nested(depth, audio(url("u")))})})),
              "error: not implemented: an audio block on the anthropic renderer")
        << depth;
  }
  // 127 levels of parts render; the 128th is refused before anything is sent.
  const std::string refused = rendered(neutral({turn(Role::Tool, {nested(127, text("x"))})}));
  EXPECT_EQ(refused,
            "error: invalid input: content nested more than 127 levels deep through tool results has no Anthropic "
            "form");
  // At that depth the nesting refusal is reported before the audio refusal.
  EXPECT_EQ(rendered(neutral({turn(Role::Tool, {nested(127, audio(url("u")))})})), refused);
  // One wrapper fewer renders, and the innermost text reaches the body.
  const std::string deepest = rendered(neutral({turn(Role::Tool, {nested(126, text("x"))})}));
  EXPECT_TRUE(deepest.find(R"("content":"x")") != std::string::npos) << deepest;
}

TEST(RenderMessagesRequest, ACallersChatCompletionsRequest) {
  const auto caller = openai::fixtures::request_of(
      R"({"model":"claude-alias","messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":[{"type":"text","text":"What is this?"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR","detail":"low"}}]},)"
      R"({"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"lookup","arguments":" {\"q\": \"b\"} "}},)"
      R"({"id":"call_3","type":"function","function":{"name":"clock","arguments":""}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":"A"},)"
      R"({"role":"tool","tool_call_id":"call_2","content":"B"},)"
      R"({"role":"tool","tool_call_id":"call_3","content":[{"type":"text","text":"12:00"}]}],)"
      R"("max_tokens":100,"temperature":0.5,"user":"u-1","tool_choice":"auto","stream":true,)"
      R"("tools":[{"type":"function","function":{"name":"lookup","description":"Looks up.","parameters":{"type":"object"}}},)"
      R"({"type":"function","function":{"name":"clock","parameters":{"type":"object","properties":{}},"strict":true}}]})");
  const GatewayRequest neutral_request = openai::gateway_request_from_openai(caller, "claude-sonnet");
  // refuse_openai_only_params finds nothing to refuse in this request.
  ASSERT_TRUE(refuse_openai_only_params(neutral_request).has_value());
  // Expected translation: the system turn becomes a top-level string after max_tokens, the data
  // URL becomes a base64 source without its detail, and arguments with spaces are parsed, while
  // empty ones become {}. The three tool turns merge into one user turn, and the one-text array
  // result becomes a string. "user" is dropped, parameters become input_schema, strict is kept,
  // and "auto" becomes an object.
  EXPECT_EQ(
      rendered(neutral_request),
      R"({"model":"claude-sonnet","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"What is this?"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"lookup","input":{"q":"a"}},)"
      R"({"type":"tool_use","id":"call_2","name":"lookup","input":{"q":"b"}},)"
      R"({"type":"tool_use","id":"call_3","name":"clock","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"A"},)"
      R"({"type":"tool_result","tool_use_id":"call_2","content":"B"},)"
      R"({"type":"tool_result","tool_use_id":"call_3","content":"12:00"}]}],)"
      R"("max_tokens":100,"system":"Be brief.","temperature":0.5,"stream":true,)"
      R"("tools":[{"name":"lookup","description":"Looks up.","input_schema":{"type":"object"}},)"
      R"({"name":"clock","input_schema":{"type":"object","properties":{}},"strict":true}],)"
      R"("tool_choice":{"type":"auto"}})");
}

TEST(AnthropicExtras, HasContentOverrideAndWrap) {
  // A content member counts as an override even when it is null.
  EXPECT_TRUE(has_content_override(anthropic_kept(R"({"content":null})"), "anthropic"));
  // An OpenAI-wrapped entry is not read on behalf of the anthropic provider.
  EXPECT_FALSE(has_content_override(gateway::wrap_openai_extras(object_of(R"({"content":"x"})")), "anthropic"));
  EXPECT_TRUE(has_content_override(gateway::Extras{{"host", value_of(R"({"content":[]})")}}, "host"));
  // The provider's entry, [1], is not an object, so only the "anthropic" object is returned.
  EXPECT_EQ(anthropic_extras(gateway::Extras{{"anthropic", value_of(R"({"a":1})")}, {"host", value_of("[1]")}}, "host"),
            object_of(R"({"a":1})"));
  // Wrapping an empty object yields no entry at all, rather than an empty one.
  EXPECT_TRUE(wrap_anthropic_extras({}).empty());
  EXPECT_EQ(wrap_anthropic_extras(object_of(R"({"a":1})")), anthropic_kept(R"({"a":1})"));
}

}  // namespace
}  // namespace corvane::anthropic
