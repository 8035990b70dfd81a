/*
 * Checks the two translations between the OpenAI-compatible chat-completions wire request and the
 * neutral gateway request. gateway_request_from_openai reads a parsed caller request into a
 * GatewayRequest, by default with a snapshot of the whole request. render_openai_request writes a
 * GatewayRequest back as the provider's body, or returns a NotImplemented error. Small builders
 * make neutral parts, turns and requests by hand, while from_caller, rendered and round_trip chain
 * parsing, translation and serialization so every expectation compares plain JSON text. The groups
 * pin order and number forms on a round trip, how each wire member is read, the order of refusals,
 * and how kept members win over neutral fields.
 */
#include "gateway/openai_compat/api/chat_completions/request_translation.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "openai_compat_translate/translate_fixtures.h"

namespace corvane::openai {
namespace {

using namespace fixtures;
using gateway::ContentPart;
using gateway::GatewayMessage;
using gateway::GatewayRequest;
using gateway::MediaSource;
using gateway::Role;

// Parses the caller's text and translates it with the default snapshot setting; `model` is the
// upstream name that replaces the caller's model in the neutral request and in every rendered
// body.
GatewayRequest from_caller(std::string_view text, std::string model = "upstream") {
  return gateway_request_from_openai(request_of(text), std::move(model));
}

// The provider's request body, or "error: " and the display text.
std::string rendered(const GatewayRequest& request, std::string_view provider = "openai") {
  // Failures are folded into the same string as successes, so a refusal test compares one text,
  // such as "error: not implemented: ...", against the exact message.
  auto out = render_openai_request(request, provider);
  if (!out) return "error: " + out.error().to_string();
  return text_of(*out);
}

// Both translations in a row; for most tests the result should equal the caller's text except for
// `model`, `models` and a false `stream`.
std::string round_trip(std::string_view text, std::string_view provider = "openai") {
  return rendered(from_caller(text), provider);
}

// ---- neutral building blocks ------------------------------------------------

ContentPart text(std::string t, std::optional<gateway::CacheHint> cache = {}) {
  // A cache hint on any text part, even one nested inside tool results, makes the renderer refuse
  // the request.
  return {ContentPart::Text{.text = std::move(t), .cache = std::move(cache)}};
}
// Tool results hold content parts and can hold further tool results; is_error set to true is
// refused when rendering unless a cache hint is found first.
ContentPart tool_result(std::string id, std::vector<ContentPart> content, bool is_error = false) {
  return {
      ContentPart::ToolResult{.call_id = std::move(id), .content = std::move(content), .is_error = is_error}};
}
// `arguments` is the JSON text of the call's arguments, carried as a string and written unchanged
// as the function's "arguments".
ContentPart tool_call(std::string id, std::string name, std::string arguments) {
  return {
      ContentPart::ToolCall{.id = std::move(id), .name = std::move(name), .arguments = std::move(arguments)}};
}
// A single text detail with no signature, provenance or id; the renderer writes nothing for
// reasoning parts.
ContentPart reasoning(std::string t) {
  return {ContentPart::Reasoning{
      .detail = {gateway::ReasoningDetail::Text{.text = std::move(t), .signature = {}}},
      .provenance = {},
      .id = {}}};
}
// `detail` is rendered into image_url.detail; no cache hint is set, so these images never trigger
// the cache refusal.
ContentPart image(MediaSource source, std::optional<std::string> detail = {}) {
  return {ContentPart::Image{.source = std::move(source), .detail = std::move(detail), .cache = {}}};
}
// `format`, when given, wins over the format taken from the media type when rendering input_audio.
ContentPart audio(MediaSource source, std::optional<std::string> format = {}) {
  return {ContentPart::Audio{.source = std::move(source), .format = std::move(format)}};
}
// `title` becomes the file's "filename" when the source is inline bytes.
ContentPart document(MediaSource source, std::optional<std::string> title = {}) {
  return {ContentPart::Document{.source = std::move(source), .title = std::move(title), .cache = {}}};
}
// A URL source; for images it is written as image_url.url, for audio and documents it has no wire
// form and is written in the neutral form.
MediaSource url(std::string u) { return {MediaSource::Url{std::move(u)}}; }
// `data` is kept as the base64 text itself, never decoded; `media_type` may be empty, as a data
// URL with no type reads.
MediaSource inline_bytes(std::string media_type, std::string data) {
  return {MediaSource::Base64{.media_type = std::move(media_type), .data = std::move(data)}};
}
// A provider file id; images write it as the url, documents as "file_id".
MediaSource file_id(std::string id) { return {MediaSource::ProviderFile{std::move(id)}}; }

// Kept `extras` on a turn can override the role, content, tool calls and call id the parts would
// give.
GatewayMessage turn(Role role, std::vector<ContentPart> parts, gateway::Extras extras = {}) {
  return {.role = role, .parts = std::move(parts), .extras = std::move(extras)};
}

// Model "m" and nothing else set, so a rendered body with no members to write is exactly
// {"model":"m","messages":[]}.
GatewayRequest neutral(std::vector<GatewayMessage> messages = {}) {
  GatewayRequest r;
  r.model = "m";
  r.messages = std::move(messages);
  return r;
}

// Only the effort is set, so no budget, mode or exclusion refusal applies.
gateway::ReasoningConfig effort(std::string word) {
  gateway::ReasoningConfig r;
  r.effort = std::move(word);
  return r;
}

// Passing nullptr as `parameters` gives a tool with no arguments schema, which the renderer
// refuses.
gateway::ToolSpec tool(std::string name, json::Value parameters) {
  gateway::ToolSpec t;
  t.name = std::move(name);
  t.parameters = std::move(parameters);
  return t;
}

// ---- the caller's request through both translations ---------------------------

TEST(RequestRoundTrip, CallerRequestGoesOutInItsOwnWireForm) {
  // Members in any order, unknown members before and after the known ones,
  // nulls and numbers in every form: only `model` changes and `models` goes.
  const std::string caller =
      R"({"seed":7,"models":["a","b"],"messages":[{"name":"n","role":"developer","content":[{"type":"text","text":"hi","x":1}]}],)"
      R"("temperature":1,"max_tokens":null,"stop":"END","stream":true,"stream_options":{"k":1,"include_usage":true},)"
      R"("top_k":5,"reasoning_effort":null,"logit_bias":{"50256":-100}})";
  // Known members come first in a fixed order and unknown ones after, in the caller's order:
  // `name` moves after `content`, `include_usage` before `k`, and seed, top_k and logit_bias go to
  // the end. The integer temperature 1 comes back as 1.0, while a null max_tokens and
  // reasoning_effort stay null.
  EXPECT_EQ(
      round_trip(caller),
      R"({"model":"upstream","messages":[{"role":"developer","content":[{"type":"text","text":"hi","x":1}],"name":"n"}],)"
      R"("temperature":1.0,"max_tokens":null,"stop":"END","stream":true,"stream_options":{"include_usage":true,"k":1},)"
      R"("reasoning_effort":null,"seed":7,"top_k":5,"logit_bias":{"50256":-100}})");
}

TEST(RequestRoundTrip, GoldenRequestComesBackByteExact) {
  // Every member and content-part form the wire model knows, unknown members
  // at every level: what the provider receives is what the caller wrote, but
  // for the upstream model name, no `models`, and no `stream` when it is false.
  const std::string caller = fixture("openai_compat/golden_request.json");
  // The expectation is built from the parsed fixture, not written out, so the fixture can grow
  // without this test changing.
  CreateChatCompletionRequest expected = request_of(caller);
  expected.model = "upstream";
  expected.models.reset();
  // Comparing an optional to false holds only when a value is present and is false, so an absent
  // `stream` is left as it is.
  if (expected.stream == false) expected.stream.reset();
  // The expected record goes through the same text_of serializer as the result, so both sides
  // share one formatting of numbers and member order.
  EXPECT_EQ(round_trip(caller), text_of(expected));
  // A provider entry that is absent changes nothing; neither does the name "anthropic".
  EXPECT_EQ(round_trip(caller, "anthropic"), text_of(expected));
}

// Checks that KeepSnapshot::No changes only the snapshot: every other neutral field, and the
// rendered body, must match the request that kept one.
TEST(RequestRoundTrip, WithoutTheSnapshotTheNeutralRequestAndItsRenderingAreTheSame) {
  // Without a snapshot every kept member is written from the record instead
  // of copied from the snapshot: the same neutral request, rendered the same.
  const CreateChatCompletionRequest wire = request_of(fixture("openai_compat/golden_request.json"));
  // The default translation keeps the snapshot; the lean one passes KeepSnapshot::No explicitly.
  GatewayRequest kept = gateway_request_from_openai(wire, "upstream");
  const GatewayRequest lean = gateway_request_from_openai(wire, "upstream", gateway::KeepSnapshot::No);
  EXPECT_FALSE(lean.snapshot);
  ASSERT_TRUE(kept.snapshot);
  // With the snapshot removed, equality compares every remaining field of the two neutral
  // requests.
  kept.snapshot.reset();
  EXPECT_EQ(lean, kept);
  EXPECT_EQ(rendered(lean), rendered(kept));
}

// many_members gives each level several unknown members; the expectation uses many_members_read
// with the same prefix for how those members read back.
TEST(RequestRoundTrip, ManyUnknownMembersAtEveryLevelGoOutInTheirOrder) {
  // The turn's own members are kept after its unknown ones and taken back from
  // the end, so nothing moves.
  EXPECT_EQ(round_trip(R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi")" +
                       many_members("p") + "}]" + many_members("m") + "}]" + many_members("r") + "}"),
            R"({"model":"upstream","messages":[{"role":"user","content":[{"type":"text","text":"hi")" +
                many_members_read("p") + "}]" + many_members_read("m") + "}]" + many_members_read("r") + "}");
}

// An assistant turn with null content and tool calls, a tool result with string content, and a
// tool turn with no content must all come back member for member.
TEST(RequestRoundTrip, ToolTurnsKeepTheirIdsAndContent) {
  EXPECT_EQ(
      round_trip(
          R"({"messages":[{"role":"assistant","content":null,"tool_calls":[)"
          R"({"id":"c1","type":"function","function":{"arguments":"{}","name":"f"}}]},)"
          R"({"role":"tool","content":"18C","tool_call_id":"c1"},{"role":"tool","tool_call_id":"c2"}]})"),
      R"({"model":"upstream","messages":[{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"arguments":"{}","name":"f"}}]},)"
      R"({"role":"tool","content":"18C","tool_call_id":"c1"},{"role":"tool","tool_call_id":"c2"}]})");
}

// ---- request to neutral ----------------------------------------------------------

TEST(RequestToNeutral, SnapshotIsTheWholeRequestAndModelTheUpstreamName) {
  // `models` and the unknown `z` live only in the snapshot; the neutral request holds the upstream
  // name.
  const std::string caller = R"({"models":["a","b"],"messages":[],"z":1})";
  const GatewayRequest r = from_caller(caller, "gpt-up");
  EXPECT_EQ(r.model, "gpt-up");
  ASSERT_TRUE(r.snapshot);
  EXPECT_EQ(r.snapshot->dialect, gateway::Dialect::OpenAiCompat);
  // In the snapshot `model` is kept at its place but blanked to "", while `models` and unknown
  // members stay as the caller wrote them.
  EXPECT_EQ(json::to_string(r.snapshot->json), R"({"model":"","models":["a","b"],"messages":[],"z":1})");
}

// The unknown members are set in code to names that match known members, which a parsed request
// never produces.
TEST(RequestToNeutral, UnknownMembersNamedLikeKnownOnesDoNotHideTheKnownOnes) {
  // Only code builds such a record: the known member's own form is kept, at
  // the unknown member's place.
  CreateChatCompletionRequest request =
      request_of(R"({"messages":[{"role":"user","content":"hi"}],"temperature":0.5})");
  // The unknown `temperature` 9 is replaced by the known value, while the unknown `messages` "x"
  // stays, since messages are read into turns and never kept among the extras.
  request.unknown_fields = object_of(R"({"messages":"x","temperature":9})");
  // At turn level the known `content` "hi" replaces the unknown 7; `tool_calls` [] stays because
  // the turn has no known tool calls to take its place.
  request.messages[0].unknown_fields = object_of(R"({"content":7,"tool_calls":[]})");
  const GatewayRequest r = gateway_request_from_openai(std::move(request), "m");
  // Known values are written at the place of the unknown member that shares their name, so
  // `temperature` appears second with 0.5.
  EXPECT_EQ(kept_text(r.extras), R"({"messages":"x","temperature":0.5})");
  ASSERT_EQ(r.messages.size(), 1U);
  EXPECT_EQ(kept_text(r.messages[0].extras), R"({"content":"hi","tool_calls":[]})");
}

// The kept extras list the unknown members in the caller's order (seed, then n), then the nine
// known members in a fixed order, whatever order the caller used; `model`, `messages` and `stream`
// are never kept.
TEST(RequestToNeutral, CopiesNineMembersAfterTheUnknownOnesWithNullsKept) {
  const GatewayRequest r = from_caller(
      R"({"seed":1,"reasoning_effort":null,"response_format":{"type":"text"},"tool_choice":"auto",)"
      R"("tools":[{"type":"function","function":{"name":"f"},"u":2}],"stream_options":null,"stop":null,)"
      R"("top_p":null,"max_tokens":null,"temperature":null,"messages":[],"model":"x","stream":true,"n":2})");
  // Nulls for temperature, max_tokens, top_p, stop, stream_options and reasoning_effort are kept
  // so the renderer can write them back as null; the tool's unknown member `u` stays inside the
  // kept tools list.
  EXPECT_EQ(
      kept_text(r.extras),
      R"({"seed":1,"n":2,"temperature":null,"max_tokens":null,"top_p":null,"stop":null,"stream_options":null,)"
      R"("tools":[{"type":"function","function":{"name":"f"},"u":2}],"tool_choice":"auto",)"
      R"("response_format":{"type":"text"},"reasoning_effort":null})");
  // Nothing to keep gives no entry at all.
  EXPECT_TRUE(from_caller(R"({"messages":[],"tools":null,"tool_choice":null,"response_format":null})")
                  .extras.empty());
}

// max_completion_tokens is used only when it reads as an integer from 0 to 4294967295; 300.0, -1,
// 4294967296 and the string "300" each fall back to max_tokens 100.
TEST(RequestToNeutral, MaxCompletionTokensWinsWhenItIsAU32) {
  const struct {
    const char* extra;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {R"("max_completion_tokens":300,"max_tokens":100)", 300},
      {R"("max_completion_tokens":4294967295,"max_tokens":100)", 4294967295U},
      {R"("max_completion_tokens":300.0,"max_tokens":100)", 100},
      {R"("max_completion_tokens":-1,"max_tokens":100)", 100},
      {R"("max_completion_tokens":4294967296,"max_tokens":100)", 100},
      {R"("max_completion_tokens":"300","max_tokens":100)", 100},
      {R"("max_completion_tokens":null)", std::nullopt},
      {R"("max_tokens":null)", std::nullopt},
      {R"("max_tokens":0)", 0},
  };
  // Each case adds its members to an empty message list; the case text is streamed into the
  // failure message so a failing row is named.
  for (const auto& c : cases) {
    const GatewayRequest r = from_caller(std::string(R"({"messages":[],)") + c.extra + "}");
    EXPECT_EQ(r.max_tokens, c.expected) << c.extra;
  }
  // A null max_tokens gives no limit in the neutral field but is kept as null among the extras.
  EXPECT_EQ(kept_text(from_caller(R"({"messages":[],"max_tokens":null})").extras), R"({"max_tokens":null})");
}

// Members of the wrong type or range are read as absent rather than failing the translation.
TEST(RequestToNeutral, ReadsKnownPassThroughMembersLeniently) {
  EXPECT_EQ(from_caller(R"({"messages":[],"top_k":5})").top_k, 5U);
  // The string "5" and the negative -5 are both read as no top_k.
  EXPECT_EQ(from_caller(R"({"messages":[],"top_k":"5"})").top_k, std::nullopt);
  EXPECT_EQ(from_caller(R"({"messages":[],"top_k":-5})").top_k, std::nullopt);
  EXPECT_EQ(from_caller(R"({"messages":[],"parallel_tool_calls":false})").parallel_tool_calls, false);
  // Only a JSON boolean sets parallel_tool_calls; the number 1 is read as absent.
  EXPECT_EQ(from_caller(R"({"messages":[],"parallel_tool_calls":1})").parallel_tool_calls, std::nullopt);
  const GatewayRequest r = from_caller(R"({"messages":[],"temperature":0.25,"top_p":1})");
  EXPECT_EQ(r.temperature, 0.25);
  EXPECT_EQ(r.top_p, 1.0);
  // An absent `stream` reads as false, the same as an explicit false.
  EXPECT_FALSE(r.stream);
  EXPECT_FALSE(from_caller(R"({"messages":[],"stream":false})").stream);
  EXPECT_TRUE(from_caller(R"({"messages":[],"stream":true})").stream);
  // This dialect never sets a request-level cache hint.
  EXPECT_EQ(r.cache, std::nullopt);
}

// A string stop becomes a one-element list, and an array is taken in order.
TEST(RequestToNeutral, StopStreamOptionsAndReasoning) {
  using Stop = std::vector<std::string>;
  EXPECT_EQ(from_caller(R"({"messages":[],"stop":"x"})").stop, Stop{"x"});
  EXPECT_EQ(from_caller(R"({"messages":[],"stop":["a","b"]})").stop, (Stop{"a", "b"}));
  const GatewayRequest null_stop = from_caller(R"({"messages":[],"stop":null})");
  // A null stop leaves the list empty but is kept as null, so the renderer can write null rather
  // than omit the member.
  EXPECT_TRUE(null_stop.stop.empty());
  EXPECT_EQ(kept_text(null_stop.extras), R"({"stop":null})");

  EXPECT_EQ(from_caller(R"({"messages":[],"stream_options":{"include_usage":false}})").include_usage, false);
  // stream_options with no include_usage gives no preference, not false.
  EXPECT_EQ(from_caller(R"({"messages":[],"stream_options":{}})").include_usage, std::nullopt);
  const GatewayRequest null_options = from_caller(R"({"messages":[],"stream_options":null})");
  EXPECT_EQ(null_options.include_usage, std::nullopt);
  EXPECT_EQ(kept_text(null_options.extras), R"({"stream_options":null})");

  // An empty effort string still gives a reasoning config, with effort "" rather than absent.
  const GatewayRequest empty_effort = from_caller(R"({"messages":[],"reasoning_effort":""})");
  ASSERT_TRUE(empty_effort.reasoning);
  EXPECT_EQ(*empty_effort.reasoning,
            (gateway::ReasoningConfig{.effort = "", .budget = {}, .mode = {}, .exclude = {}}));
  // A null reasoning_effort gives no reasoning config at all.
  EXPECT_EQ(from_caller(R"({"messages":[],"reasoning_effort":null})").reasoning, std::nullopt);
}

// Both members are matched by exact, case-sensitive words, and anything unrecognised reads as
// absent rather than failing.
TEST(RequestToNeutral, ResponseFormatAndToolChoice) {
  using Format = gateway::GatewayResponseFormat;
  using Choice = gateway::GatewayToolChoice;
  const auto format = [](std::string_view member) {
    return from_caller(std::string(R"({"messages":[],"response_format":)") + std::string(member) + "}")
        .response_format;
  };
  // Extra members such as "x" beside a recognised type are ignored.
  EXPECT_EQ(format(R"({"type":"text"})"), Format{Format::Text{}});
  EXPECT_EQ(format(R"({"type":"json_object","x":1})"), Format{Format::JsonObject{}});
  // An unknown type word and a different capitalisation of a known one both give no response
  // format.
  EXPECT_EQ(format(R"({"type":"xml"})"), std::nullopt);
  EXPECT_EQ(format(R"({"type":"Text"})"), std::nullopt);
  // A json_schema object with no schema gives a null schema, and a missing strict gives none.
  EXPECT_EQ(format(R"({"type":"json_schema","json_schema":{"name":"n"}})"),
            (Format{Format::JsonSchema{.name = "n", .schema = nullptr, .strict = {}}}));
  // The schema form is decided by shape, not by its type word; no description is carried.
  EXPECT_EQ(
      format(
          R"({"type":"anything","json_schema":{"name":"n","description":"d","schema":{"a":1},"strict":null}})"),
      (Format{Format::JsonSchema{.name = "n", .schema = value_of(R"({"a":1})"), .strict = {}}}));
  // A strict of true is carried, while a null strict, as in the case above, reads as absent.
  EXPECT_EQ(format(R"({"type":"json_schema","json_schema":{"name":"n","strict":true}})"),
            (Format{Format::JsonSchema{.name = "n", .schema = nullptr, .strict = true}}));

  const auto choice = [](std::string_view member) {
    return from_caller(std::string(R"({"messages":[],"tool_choice":)") + std::string(member) + "}")
        .tool_choice;
  };
  // The three string choices map one to one; any other string, including "Auto", reads as absent.
  EXPECT_EQ(choice(R"("auto")"), Choice{Choice::Auto{}});
  EXPECT_EQ(choice(R"("none")"), Choice{Choice::None{}});
  EXPECT_EQ(choice(R"("required")"), Choice{Choice::Required{}});
  EXPECT_EQ(choice(R"("Auto")"), std::nullopt);
  // An object naming a function is read as a named choice whatever its type word; without a
  // function name it is absent.
  EXPECT_EQ(choice(R"({"type":"anything","function":{"name":"f"}})"), Choice{Choice::Named{"f"}});
  EXPECT_EQ(choice(R"({"type":"function"})"), std::nullopt);
  // A boolean, being neither a string nor an object, gives no tool choice.
  EXPECT_EQ(choice("true"), std::nullopt);
}

// A data URL with ";base64," is split into media type and data (an empty type is allowed), and one
// without that marker stays a URL. input_audio becomes inline bytes typed "audio/" plus its
// format, and a file with both an id and data prefers the id. A file with neither, a refusal, a
// bare string and an unknown type are each kept whole as Raw.
TEST(RequestToNeutral, ContentPartsByTheArmTheyWereReadAs) {
  const GatewayRequest r = from_caller(
      R"({"messages":[{"role":"user","content":[)"
      R"({"type":"text","text":"t","u":1},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low","u":2}},)"
      R"({"type":"image_url","image_url":{"url":"data:;base64,BB"}},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png,CC"}},)"
      R"({"type":"image_url","image_url":{"url":"https://x/y.png"}},)"
      R"({"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}},)"
      R"({"type":"file","file":{"file_data":"JVBE","file_id":"file-1","filename":"a.pdf"}},)"
      R"({"type":"file","file":{"file_data":"JVBE"}},)"
      R"({"type":"file","file":{"filename":"x"},"k":1},)"
      R"({"type":"refusal","refusal":"no"},)"
      R"("bare",{"type":"video"}]}]})");
  ASSERT_EQ(r.messages.size(), 1U);
  // Unknown members such as "u" inside text and image parts are not carried on the neutral parts;
  // only the Raw parts keep their whole JSON, and the document title comes from "filename".
  const std::vector<ContentPart> expected = {
      text("t"),
      image(inline_bytes("image/png", "AAAA"), "low"),
      image(inline_bytes("", "BB")),
      image(url("data:image/png,CC")),
      image(url("https://x/y.png")),
      audio(inline_bytes("audio/wav", "UklG"), "wav"),
      document(file_id("file-1"), "a.pdf"),
      document(inline_bytes("", "JVBE")),
      {ContentPart::Raw{value_of(R"({"type":"file","file":{"filename":"x"},"k":1})")}},
      {ContentPart::Raw{value_of(R"({"type":"refusal","refusal":"no"})")}},
      {ContentPart::Raw{"bare"}},
      {ContentPart::Raw{value_of(R"({"type":"video"})")}},
  };
  // Parts keep the order they had in the content array, so any shift in reading would show here.
  EXPECT_EQ(r.messages[0].parts, expected);
  EXPECT_EQ(r.messages[0].role, Role::User);
}

// A tool_call_id on any turn turns its content into a single tool result holding that id.
TEST(RequestToNeutral, TurnsWithToolCallIdsBecomeToolResults) {
  const GatewayRequest r = from_caller(
      R"({"messages":[{"role":"tool","content":"ok","tool_call_id":"c1"},)"
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"tool_call_id":"c2"},)"
      R"({"role":"tool","tool_call_id":"c3"},{"role":"user","content":"plain"}]})");
  ASSERT_EQ(r.messages.size(), 4U);
  EXPECT_EQ(r.messages[0].role, Role::Tool);
  // String content becomes one text part inside the result.
  EXPECT_EQ(r.messages[0].parts, std::vector<ContentPart>{tool_result("c1", {text("ok")})});
  EXPECT_EQ(r.messages[1].role, Role::User);
  // The role stays User even though the turn becomes a tool result; only the parts change.
  EXPECT_EQ(r.messages[1].parts, std::vector<ContentPart>{tool_result("c2", {text("a"), text("b")})});
  // A tool turn with no content gives a result with no parts.
  EXPECT_EQ(r.messages[2].parts, std::vector<ContentPart>{tool_result("c3", {})});
  EXPECT_EQ(r.messages[3].parts, std::vector<ContentPart>{text("plain")});
}

// A function call becomes a ToolCall with its arguments text, while the custom call has no neutral
// form and is kept whole as Raw.
TEST(RequestToNeutral, ToolCallsAndTheTurnsWireForm) {
  const GatewayRequest r = from_caller(
      R"({"messages":[{"x":1,"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"arguments":"{\"a\":1}","name":"f","e":0},"u":1},)"
      R"({"id":"c2","type":"custom","custom":{"input":"SELECT 1","name":"sql"}}]},)"
      R"({"role":"developer","content":"d"},{"role":"system","content":"s"},{"role":"System"}]})");
  ASSERT_EQ(r.messages.size(), 4U);
  const GatewayMessage& assistant = r.messages[0];
  EXPECT_EQ(assistant.role, Role::Assistant);
  // The call's unknown members "e" and "u" are not carried on the ToolCall part; they survive only
  // in the turn's extras below.
  const std::vector<ContentPart> calls = {
      tool_call("c1", "f", R"({"a":1})"),
      {ContentPart::Raw{
          value_of(R"({"id":"c2","type":"custom","custom":{"input":"SELECT 1","name":"sql"}})")}},
  };
  EXPECT_EQ(assistant.parts, calls);
  // The assistant turn keeps its unknown "x" first and then its whole wire content and tool_calls,
  // so the renderer can write them back exactly.
  EXPECT_EQ(kept_text(assistant.extras),
            R"({"x":1,"content":null,"tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"arguments":"{\"a\":1}","name":"f","e":0},"u":1},)"
            R"({"id":"c2","type":"custom","custom":{"input":"SELECT 1","name":"sql"}}]})");

  // developer and system both map to System; the role word is kept only for developer, where the
  // neutral role alone would lose it.
  EXPECT_EQ(r.messages[1].role, Role::System);
  EXPECT_EQ(kept_text(r.messages[1].extras), R"({"role":"developer","content":"d"})");
  EXPECT_EQ(r.messages[2].role, Role::System);
  // The system turn keeps only its content, since the role word can be rebuilt from the neutral
  // role.
  EXPECT_EQ(kept_text(r.messages[2].extras), R"({"content":"s"})");
  EXPECT_EQ(r.messages[3].role, Role::User);
  // A role word that matches nothing exactly, like "System", reads as User, with the word kept so
  // it goes out unchanged.
  EXPECT_EQ(kept_text(r.messages[3].extras), R"({"role":"System"})");
}

// Function tools are read into name, description, parameters and strict; any other tool type takes
// its type word as the name and is kept whole among the extras.
TEST(RequestToNeutral, Tools) {
  const GatewayRequest r =
      from_caller(R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
                  R"("parameters":{"type":"object"},"strict":true,"x":1},"u":2},)"
                  R"({"type":"function","function":{"name":"g","strict":null,"parameters":null}},)"
                  R"({"type":"web_search","search_context_size":"low"}]})");
  ASSERT_EQ(r.tools.size(), 3U);
  EXPECT_EQ(r.tools[0].name, "f");
  EXPECT_EQ(r.tools[0].description, "d");
  EXPECT_EQ(r.tools[0].parameters, value_of(R"({"type":"object"})"));
  EXPECT_EQ(r.tools[0].strict, true);
  EXPECT_EQ(r.tools[0].cache, std::nullopt);
  // For a function tool only `type` is kept; the unknown "x" in the function and "u" on the tool
  // are not among its extras.
  EXPECT_EQ(kept_text(r.tools[0].extras), R"({"type":"function"})");
  // A null parameters member reads as an empty JSON value, and a null strict as absent.
  EXPECT_EQ(r.tools[1].parameters, json::Value());
  EXPECT_EQ(r.tools[1].strict, std::nullopt);
  // The non-function tool has no parameters or description of its own, so only its kept extras can
  // render it.
  EXPECT_EQ(r.tools[2].name, "web_search");
  EXPECT_EQ(r.tools[2].parameters, json::Value());
  EXPECT_EQ(r.tools[2].description, std::nullopt);
  // The whole tool, including search_context_size, is kept so it can go out as the caller wrote
  // it.
  EXPECT_EQ(kept_text(r.tools[2].extras), R"({"type":"web_search","search_context_size":"low"})");
}

// ---- refusals ------------------------------------------------------------------

TEST(RenderRequest, RefusesInOrderWithTheFixedTexts) {
  // Each refusal is a NotImplemented error whose display text is fixed; the expected strings
  // include the "error: " prefix that rendered adds.
  constexpr std::string_view cache = "error: not implemented: cache hints on the openai_compat renderer";
  constexpr std::string_view failed =
      "error: not implemented: a failed tool result on the openai_compat renderer";
  constexpr std::string_view budget =
      "error: not implemented: a reasoning budget or exclusion on the openai_compat renderer";
  constexpr std::string_view no_effort =
      "error: not implemented: reasoning without an effort on the openai_compat renderer";
  constexpr std::string_view no_schema =
      "error: not implemented: a tool with no arguments schema on the openai_compat renderer";
  const gateway::CacheHint hint{.ttl = "5m"};

  // A hint can sit on the request itself, on a tool, or on a text part nested two tool results
  // deep.
  GatewayRequest request_hint = neutral();
  request_hint.cache = hint;
  GatewayRequest tool_hint = neutral();
  tool_hint.tools.push_back(tool("f", value_of("{}")));
  tool_hint.tools.back().cache = hint;
  // A hint nested in a tool result wins over a failed result beside it.
  const GatewayRequest nested_hint =
      neutral({turn(Role::Tool, {tool_result("c", {tool_result("d", {text("x", hint)})}, true)})});
  // With no hint anywhere, the failed inner result is reported instead, so nested results are
  // searched for failures too.
  const GatewayRequest nested_failure =
      neutral({turn(Role::Tool, {tool_result("c", {tool_result("d", {text("x")}, true)})})});
  // A budget is refused even with an effort present, and an exclusion is refused even when it is
  // false.
  GatewayRequest with_budget = neutral();
  with_budget.reasoning =
      gateway::ReasoningConfig{.effort = "high", .budget = 1024, .mode = {}, .exclude = {}};
  GatewayRequest with_exclude = neutral();
  with_exclude.reasoning = gateway::ReasoningConfig{.effort = {}, .budget = {}, .mode = {}, .exclude = false};
  // A thinking mode with no effort has nothing this dialect can send, so it is refused.
  GatewayRequest mode_only = neutral();
  mode_only.reasoning =
      gateway::ReasoningConfig{.effort = {}, .budget = {}, .mode = gateway::ThinkingMode::Off, .exclude = {}};
  GatewayRequest no_schema_tool = neutral();
  // One tool with a null schema is enough to refuse, even beside a tool that has one.
  no_schema_tool.tools = {tool("ok", value_of("{}")), tool("bad", nullptr)};

  const struct {
    const GatewayRequest* request;
    std::string_view expected;
  } cases[] = {
      {&request_hint, cache}, {&tool_hint, cache},     {&nested_hint, cache},   {&nested_failure, failed},
      {&with_budget, budget}, {&with_exclude, budget}, {&mode_only, no_effort}, {&no_schema_tool, no_schema},
  };
  // Every case runs against the same "openai" provider, and each must fail with exactly its own
  // text.
  for (const auto& c : cases) EXPECT_EQ(rendered(*c.request), c.expected);

  // Checks the error's kind as well as its text for one of the refusals.
  auto error = render_openai_request(with_budget, "openai");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind(), gateway::Error::Kind::NotImplemented);
}

// An effort is sent as reasoning_effort and the thinking mode beside it is dropped; a config with
// nothing set sends nothing and is not refused.
TEST(RenderRequest, ReasoningWithAnEffortOrNothingIsSent) {
  GatewayRequest on = neutral();
  on.reasoning = gateway::ReasoningConfig{
      .effort = "high", .budget = {}, .mode = gateway::ThinkingMode::On, .exclude = {}};
  // The On mode is not written at all, only the effort word.
  EXPECT_EQ(rendered(on), R"({"model":"m","messages":[],"reasoning_effort":"high"})");
  GatewayRequest nothing = neutral();
  nothing.reasoning = gateway::ReasoningConfig{};
  // An all-default config is neither refused nor written.
  EXPECT_EQ(rendered(nothing), R"({"model":"m","messages":[]})");
}

// Kept tools are written as the caller sent them and the neutral tools are then ignored, so the
// null-schema tool is not refused here.
TEST(RenderRequest, KeptToolsWinOverNeutralOnes) {
  GatewayRequest r = neutral();
  r.tools = {tool("bad", nullptr)};
  // The kept list keeps unknown members such as "u".
  r.extras = kept_extras(R"({"tools":[{"type":"function","function":{"name":"f"},"u":1}]})");
  EXPECT_EQ(rendered(r),
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"},"u":1}]})");
  // An empty kept list still wins and is written as an empty array.
  r.extras = kept_extras(R"({"tools":[]})");
  EXPECT_EQ(rendered(r), R"({"model":"m","messages":[],"tools":[]})");
  // An unreadable kept list is dropped and the neutral tools rendered.
  r.tools = {tool("f", value_of(R"({"type":"object"})"))};
  r.tools[0].description = "d";
  r.tools[0].strict = false;
  // The kept entry has no "type", so it does not read as a tool list and is dropped.
  r.extras = kept_extras(R"({"tools":[{"function":{"name":"f"}}]})");
  // A neutral function tool is written with name, description, parameters and strict in that order
  // inside "function".
  EXPECT_EQ(rendered(r), R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
                         R"("description":"d","parameters":{"type":"object"},"strict":false}}]})");
}

// ---- turns from neutral parts --------------------------------------------------

TEST(RenderRequest, TurnsFromNeutralParts) {
  // A turn with only one text part gets string content; any other mix gets an array of parts.
  // Inline images become data URLs, and an image file id is written as the url. Audio takes its
  // format from the part or from the media type after the slash (or the whole type when it has
  // none), and URL audio or documents have no wire form, so they go out in the neutral form.
  // Reasoning is dropped, and one tool result stands for the whole content, with the outer call
  // id.
  const struct {
    GatewayMessage turn;
    std::string_view expected;
  } cases[] = {
      {turn(Role::User, {text("hi")}), R"({"role":"user","content":"hi"})"},
      {turn(Role::User, {text("hi"), image(url("https://i/x.png"), "low")}),
       R"({"role":"user","content":[{"type":"text","text":"hi"},)"
       R"({"type":"image_url","image_url":{"url":"https://i/x.png","detail":"low"}}]})"},
      {turn(Role::User, {image(inline_bytes("image/png", "AAAA")), image(file_id("file-1"))}),
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
       R"({"type":"image_url","image_url":{"url":"file-1"}}]})"},
      {turn(Role::User, {audio(inline_bytes("audio/mpeg", "QQ")), audio(inline_bytes("wav", "QQ")),
                         audio(inline_bytes("audio/x", "QQ"), "mp3"), audio(url("https://a/b.mp3"))}),
       R"({"role":"user","content":[{"type":"input_audio","input_audio":{"data":"QQ","format":"mpeg"}},)"
       R"({"type":"input_audio","input_audio":{"data":"QQ","format":"wav"}},)"
       R"({"type":"input_audio","input_audio":{"data":"QQ","format":"mp3"}},)"
       R"({"type":"audio","source":{"kind":"url","url":"https://a/b.mp3"}}]})"},
      {turn(Role::User, {document(inline_bytes("application/pdf", "JV"), "a.pdf"), document(file_id("f")),
                         document(url("https://d"))}),
       R"({"role":"user","content":[{"type":"file","file":{"file_data":"JV","filename":"a.pdf"}},)"
       R"({"type":"file","file":{"file_id":"f"}},{"type":"document","source":{"kind":"url","url":"https://d"}}]})"},
      {turn(Role::User, {{ContentPart::Raw{value_of(R"({"type":"refusal","refusal":"no"})")}}}),
       R"({"role":"user","content":[{"type":"refusal","refusal":"no"}]})"},
      {turn(Role::Assistant, {reasoning("think")}), R"({"role":"assistant"})"},
      {turn(Role::Assistant, {reasoning("think"), text("x"), tool_call("t1", "f", "{}")}),
       R"({"role":"assistant","content":"x","tool_calls":[{"id":"t1","type":"function",)"
       R"("function":{"arguments":"{}","name":"f"}}]})"},
      // A tool result stands for the whole content, and gives the call id.
      {turn(Role::User, {text("dropped"), tool_result("c1", {text("r")})}),
       R"({"role":"user","content":"r","tool_call_id":"c1"})"},
      {turn(Role::Tool, {tool_result("c1", {tool_result("c2", {text("deep")})})}),
       R"({"role":"tool","content":"deep","tool_call_id":"c1"})"},
      {turn(Role::System, {}), R"({"role":"system"})"},
  };
  for (const auto& c : cases) {
    // Each turn is rendered alone in a request with model "m", so only the messages array differs
    // between cases.
    EXPECT_EQ(rendered(neutral({c.turn})), R"({"model":"m","messages":[)" + std::string(c.expected) + "]}");
  }
}

// Each tool result in a turn becomes its own tool message, and parts that are not tool results are
// dropped.
TEST(RenderRequest, TwoToolResultsBecomeTwoMessages) {
  // The kept content and tool_call_id give way to the results, while the unknown "x" is written
  // once, on the first message only.
  const GatewayRequest r = neutral(
      {turn(Role::Tool,
            {tool_result("c1", {text("a")}), text("ignored"), tool_result("c2", {text("b"), text("c")})},
            kept_extras(R"({"x":1,"content":"dropped","tool_call_id":"z"})"))});
  // A result with one text part gets string content, while one with two text parts gets an array.
  EXPECT_EQ(rendered(r),
            R"({"model":"m","messages":[{"role":"tool","content":"a","tool_call_id":"c1","x":1},)"
            R"({"role":"tool","content":[{"type":"text","text":"b"},{"type":"text","text":"c"}],)"
            R"("tool_call_id":"c2"}]})");
}

// Kept turn members that read as their member win over the parts; ones of the wrong shape are
// dropped and the parts rendered instead.
TEST(RenderRequest, KeptTurnMembersOverrideTheParts) {
  // Builds and renders a request holding a single user turn with the given kept extras and parts.
  const auto one = [](gateway::Extras extras, std::vector<ContentPart> parts) {
    return rendered(neutral({turn(Role::User, std::move(parts), std::move(extras))}));
  };
  const std::string head = R"({"model":"m","messages":[)";
  // A kept role word not known to the neutral side, and a null content, are written as they stand.
  EXPECT_EQ(one(kept_extras(R"({"role":"critic","content":null})"), {text("x")}),
            head + R"({"role":"critic","content":null}]})");
  // Members of the wrong shape are dropped and the parts rendered.
  EXPECT_EQ(one(kept_extras(R"({"role":5,"content":5,"tool_calls":[{"id":"c"}],"tool_call_id":7,"k":0})"),
                {text("x"), tool_call("t", "f", "{}")}),
            head + R"({"role":"user","content":"x","tool_calls":[{"id":"t","type":"function",)"
                   R"("function":{"arguments":"{}","name":"f"}}],"k":0}]})");
  // The kept content, an empty tool_calls and tool_call_id c9 all win over the tool result's own
  // text and id c1.
  EXPECT_EQ(
      one(kept_extras(R"({"tool_calls":[],"tool_call_id":"c9","content":[{"type":"text","text":"k"}]})"),
          {tool_result("c1", {text("r")})}),
      head +
          R"({"role":"user","content":[{"type":"text","text":"k"}],"tool_calls":[],"tool_call_id":"c9"}]})");
}

// ---- request members -----------------------------------------------------------

TEST(RenderRequest, KeptMembersWinAndNeutralFieldsAreTheFallback) {
  // Builds a request from optional kept extras and a setter for neutral fields; an empty `kept`
  // leaves the extras unset rather than parsing "".
  const auto with = [](std::string_view kept, auto&& set) {
    GatewayRequest r = neutral();
    if (!kept.empty()) r.extras = kept_extras(kept);
    set(r);
    return rendered(r);
  };
  const std::string head = R"({"model":"m","messages":[])";
  const auto none = [](GatewayRequest&) {};

  // A kept max_completion_tokens is written and the neutral max_tokens 100 is not written beside
  // it.
  EXPECT_EQ(with(R"({"max_completion_tokens":5})", [](GatewayRequest& r) { r.max_tokens = 100; }),
            head + R"(,"max_completion_tokens":5})");
  // With nothing kept, the neutral limit goes out under the name max_tokens.
  EXPECT_EQ(with("", [](GatewayRequest& r) { r.max_tokens = 100; }), head + R"(,"max_tokens":100})");
  EXPECT_EQ(with(R"({"max_tokens":7})", [](GatewayRequest& r) { r.max_tokens = 100; }),
            head + R"(,"max_tokens":7})");
  // A negative kept value does not read as a token count, so the neutral 100 is used.
  EXPECT_EQ(with(R"({"max_tokens":-7})", [](GatewayRequest& r) { r.max_tokens = 100; }),
            head + R"(,"max_tokens":100})");
  // A kept null wins over the neutral value, giving back the null the caller sent.
  EXPECT_EQ(with(R"({"max_tokens":null})", [](GatewayRequest& r) { r.max_tokens = 100; }),
            head + R"(,"max_tokens":null})");

  // The string "hot" is not a number, so the neutral 0.5 is written.
  EXPECT_EQ(with(R"({"temperature":"hot"})", [](GatewayRequest& r) { r.temperature = 0.5; }),
            head + R"(,"temperature":0.5})");
  // A kept null temperature wins, and the kept top_p 1 is written back as 1.0.
  EXPECT_EQ(with(R"({"temperature":null,"top_p":1})", [](GatewayRequest& r) { r.temperature = 0.5; }),
            head + R"(,"temperature":null,"top_p":1.0})");

  EXPECT_EQ(with("", none), head + "}");
  EXPECT_EQ(with("", [](GatewayRequest& r) { r.stop = {"x"}; }), head + R"(,"stop":["x"]})");
  // A kept stop of 5 is neither a string nor a list, so the neutral two-element list is written.
  EXPECT_EQ(with(R"({"stop":5})",
                 [](GatewayRequest& r) {
                   r.stop = {"x", "y"};
                 }),
            head + R"(,"stop":["x","y"]})");
  EXPECT_EQ(with(R"({"stop":null})", [](GatewayRequest& r) { r.stop = {"x"}; }), head + R"(,"stop":null})");

  // An include_usage preference alone produces a stream_options object holding only that flag.
  EXPECT_EQ(with("", [](GatewayRequest& r) { r.include_usage = false; }),
            head + R"(,"stream_options":{"include_usage":false}})");
  EXPECT_EQ(with("", [](GatewayRequest& r) { r.stream = true; }), head + R"(,"stream":true})");
  // A kept array is not an options object, so it is dropped for the neutral flag, while a kept
  // null below wins.
  EXPECT_EQ(with(R"({"stream_options":[]})", [](GatewayRequest& r) { r.include_usage = true; }),
            head + R"(,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(with(R"({"stream_options":null})", [](GatewayRequest& r) { r.include_usage = true; }),
            head + R"(,"stream_options":null})");

  // A named choice is written as a function object naming the tool.
  EXPECT_EQ(with("",
                 [](GatewayRequest& r) {
                   r.tool_choice = gateway::GatewayToolChoice{{gateway::GatewayToolChoice::Named{"f"}}};
                 }),
            head + R"(,"tool_choice":{"type":"function","function":{"name":"f"}}})");
  // None is written as the word "none".
  EXPECT_EQ(with("",
                 [](GatewayRequest& r) {
                   r.tool_choice = gateway::GatewayToolChoice{{gateway::GatewayToolChoice::None{}}};
                 }),
            head + R"(,"tool_choice":"none"})");
  // Every kept tool choice is taken as it is, null included.
  EXPECT_EQ(with(R"({"tool_choice":null})",
                 [](GatewayRequest& r) { r.tool_choice = gateway::GatewayToolChoice{}; }),
            head + R"(,"tool_choice":null})");

  using Format = gateway::GatewayResponseFormat;
  // A null schema is written as an explicit null, and a strict of true is written.
  EXPECT_EQ(
      with("",
           [](GatewayRequest& r) {
             r.response_format = Format{Format::JsonSchema{.name = "n", .schema = nullptr, .strict = true}};
           }),
      head +
          R"(,"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":null,"strict":true}}})");
  // Unlike tool_choice, a kept null response_format does not win: the neutral JsonObject is
  // written.
  EXPECT_EQ(with(R"({"response_format":null})",
                 [](GatewayRequest& r) { r.response_format = Format{Format::JsonObject{}}; }),
            head + R"(,"response_format":{"type":"json_object"}})");
  // A kept format object wins whole, with its unknown member, over the neutral one.
  EXPECT_EQ(with(R"({"response_format":{"type":"text","x":1}})",
                 [](GatewayRequest& r) { r.response_format = Format{Format::JsonObject{}}; }),
            head + R"(,"response_format":{"type":"text","x":1}})");

  // A numeric kept effort is dropped for the neutral "low", while a kept null below wins.
  EXPECT_EQ(with(R"({"reasoning_effort":1})", [](GatewayRequest& r) { r.reasoning = effort("low"); }),
            head + R"(,"reasoning_effort":"low"})");
  EXPECT_EQ(with(R"({"reasoning_effort":null})", [](GatewayRequest& r) { r.reasoning = effort("low"); }),
            head + R"(,"reasoning_effort":null})");
}

// The "openai_compat" entry is always applied and the named provider's entry is laid over it; an
// entry under another name is not applied.
TEST(RenderRequest, ProviderEntryLaysOverAndTakesReorderWhatIsLeft) {
  GatewayRequest r = neutral();
  r.extras = {{"openai_compat", value_of(R"({"temperature":0.5,"a":1})")},
              {"deepseek", value_of(R"({"b":2,"a":3})")},
              {"anthropic", value_of(R"({"c":4})")}};
  // [temperature, a, b]: taking temperature moves b into its place.
  EXPECT_EQ(rendered(r, "deepseek"), R"({"model":"m","messages":[],"temperature":0.5,"b":2,"a":3})");
  // With provider "anthropic" only the shared entry is written; the "anthropic" entry's member c
  // never appears.
  EXPECT_EQ(rendered(r, "anthropic"), R"({"model":"m","messages":[],"temperature":0.5,"a":1})");
  // The neutral top_k and parallel_tool_calls reach the provider only as kept members.
  r.top_k = 5;
  // A provider with no entry of its own gets only the shared entry, and the neutral top_k and
  // parallel_tool_calls are not written.
  r.parallel_tool_calls = true;
  EXPECT_EQ(rendered(r, "mistral"), R"({"model":"m","messages":[],"temperature":0.5,"a":1})");
}

// A kept member named like a member the renderer writes replaces it once at its usual place; one
// of the wrong shape is dropped and the rendered value stays.
TEST(RenderRequest, KeptMembersNamedLikeWrittenOnesReplaceThemAndAreNeverWrittenTwice) {
  // The rendered turn and stream true are what the kept members must replace or give way to.
  GatewayRequest r = neutral({turn(Role::User, {text("rendered")})});
  r.stream = true;
  // [model, a, stream, messages]: each settled name leaves in turn, the last member moving into its place.
  r.extras = kept_extras(R"({"model":"kept-m","a":1,"stream":false,"messages":[{"role":"user","content":"kept"}]})");
  // The kept model, messages and stream win, leaving "a" as the only unknown member, written last.
  EXPECT_EQ(rendered(r), R"({"model":"kept-m","messages":[{"role":"user","content":"kept"}],"stream":false,"a":1})");
  // Values that do not read as the member are dropped; the rendered member stays, once.
  r.extras = kept_extras(R"({"model":5,"messages":{},"stream":"yes","b":2})");
  // model 5, messages {} and stream "yes" do not read as those members, so the rendered ones stay;
  // "yes" is not written because stream is already written.
  EXPECT_EQ(rendered(r), R"({"model":"m","messages":[{"role":"user","content":"rendered"}],"stream":true,"b":2})");
  // A member the request leaves out is written once, among the unknown members (after the
  // settled names left, b moved into model's place).
  r.stream = false;
  // With stream false the renderer writes no stream, so the kept "yes" is written once, after b,
  // among the unknown members.
  EXPECT_EQ(rendered(r),
            R"({"model":"m","messages":[{"role":"user","content":"rendered"}],"b":2,"stream":"yes"})");
}

}  // namespace
}  // namespace corvane::openai
