/*
 * Checks that an Anthropic Messages reply, read from literal JSON, becomes a neutral
 * GatewayResponse through message_to_response and content_blocks_to_parts. Each test builds a
 * reply with message_of or reply_with, translates it, and compares the id, model, snapshot, finish
 * reason, parts and usage counters. It also compares the members kept under the Anthropic extras
 * entry, which carry what the neutral form has no field for. Some tests then render the neutral
 * response as a chat.completion, so the reading and rendering directions are checked together.
 * kept serializes only that Anthropic entry, so each expectation is one compact JSON string.
 */
#include "gateway/anthropic/api/messages/reply_translation.h"

#include <gtest/gtest.h>

#include <string>

#include "anthropic_translate/anthropic_fixtures.h"
#include "gateway/openai_compat/api/chat_completions/reply_translation.h"
#include "json/writer.h"

namespace corvane::anthropic {
namespace {

using namespace fixtures;
using gateway::FinishKind;
using gateway::GatewayResponse;

// Reads a reply or throws std::invalid_argument with the reader's error text, so a literal that
// does not parse stops the test with a message instead of handing on an empty Message.
Message message_of(std::string_view text) {
  auto message = deserialize_message(text);
  if (!message) throw std::invalid_argument("test reply does not read: " + message.error().to_string());
  return std::move(*message);
}

// A reply whose members after "content" are `rest`.
Message reply_with(std::string_view content, std::string_view rest) {
  // Only content and rest are spliced in, verbatim, right after the fixed id, type, role and model
  // members; a nonempty rest must therefore begin with a comma, and the closing brace is added
  // here.
  return message_of(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude","content":)" +
                    std::string(content) + std::string(rest) + "}");
}

// Yields "" when there is no Anthropic entry at all, so an expected "" means nothing was kept,
// which is distinct from "{}".
std::string kept(const gateway::Extras& extras) {
  const auto entry = extras.find(gateway::ANTHROPIC);
  return entry == extras.end() ? "" : json::to_string(entry->second);
}

TEST(MessageToResponse, AReplyWithThinkingToolUseAndEveryUsageCounter) {
  const std::string body =
      R"({"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet","content":[)"
      R"({"type":"thinking","thinking":"Let me look.","signature":"sig=="},)"
      R"({"type":"text","text":"Looking it up."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{ "q" : "a", "n": 2 }}],)"
      R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":30,)"
      R"("cache_creation_input_tokens":5,"cache_read_input_tokens":10,"output_tokens_details":{"thinking_tokens":12},)"
      R"("service_tier":"standard"},"container":null})";
  const GatewayResponse r = message_to_response(message_of(body));

  EXPECT_EQ(r.id, "msg_01");
  EXPECT_EQ(r.model, "claude-sonnet");
  // The reply carries no creation time, so created stays empty here and is supplied only when the
  // response is rendered.
  EXPECT_FALSE(r.created.has_value());
  ASSERT_TRUE(r.snapshot.has_value());
  EXPECT_EQ(r.snapshot->dialect, gateway::Dialect::Anthropic);
  // The snapshot holds the whole reply as a JSON value, equal to a fresh read of the same body.
  EXPECT_EQ(r.snapshot->json, json::to_value(message_of(body)));
  // type, stop_sequence and container have no neutral field, so they stay in reply order, nulls
  // included.
  EXPECT_EQ(kept(r.extras), R"({"type":"message","stop_sequence":null,"container":null})");
  ASSERT_EQ(r.choices.size(), 1U);
  const gateway::GatewayChoice& choice = r.choices[0];
  EXPECT_EQ(choice.role, gateway::Role::Assistant);
  EXPECT_EQ(choice.finish_reason, (gateway::FinishReason{FinishKind::ToolCalls, "tool_use"}));
  EXPECT_TRUE(choice.extras.empty());
  // The blocks are kept as written in message_extras, but the spaced tool input comes back in
  // compact form.
  EXPECT_EQ(kept(choice.message_extras),
            R"({"content":[{"type":"thinking","thinking":"Let me look.","signature":"sig=="},)"
            R"({"type":"text","text":"Looking it up."},{"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"a","n":2}}]})");
  EXPECT_EQ(choice.parts, (std::vector<ContentPart>{reasoning("Let me look.", "anthropic", "sig=="),
                                                    text("Looking it up."),
                                                    tool_call("toolu_1", "lookup", R"({"q":"a","n":2})")}));
  ASSERT_TRUE(r.usage.has_value());
  // prompt_tokens sums the three input counters: 20 input + 5 cache_creation + 10 cache_read = 35.
  // total_tokens is 35 + 30 output = 65.
  EXPECT_EQ(r.usage->prompt_tokens, 35U);
  EXPECT_EQ(r.usage->completion_tokens, 30U);
  EXPECT_EQ(r.usage->total_tokens, 65U);
  EXPECT_EQ(r.usage->reasoning_tokens, 12U);
  EXPECT_EQ(r.usage->cached_tokens, 10U);
  EXPECT_EQ(r.usage->cache_write_tokens, 5U);
  // thinking_tokens leaves output_tokens_details, which stays behind empty. input_tokens is kept
  // and appended last, because prompt_tokens (35) no longer equals it.
  EXPECT_EQ(kept(r.usage->extras), R"({"output_tokens_details":{},"service_tier":"standard","input_tokens":20})");

  // The caller's chat.completion: created from the time the reply arrived.
  std::string out;
  // The third argument becomes "created". The thinking text is rendered as reasoning_content, and
  // its signature does not appear in the output.
  openai::render_openai_response(r, "anthropic", 1700000000).write_json(out);
  EXPECT_EQ(out,
            R"({"id":"msg_01","choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"Looking it up.",)"
            R"("refusal":null,"role":"assistant","tool_calls":[{"id":"toolu_1","type":"function","function":)"
            R"({"arguments":"{\"q\":\"a\",\"n\":2}","name":"lookup"}}],"reasoning_content":"Let me look."}}],)"
            R"("created":1700000000,"model":"claude-sonnet","object":"chat.completion","usage":{"completion_tokens":30,)"
            R"("prompt_tokens":35,"total_tokens":65,"completion_tokens_details":{"reasoning_tokens":12},)"
            R"("prompt_tokens_details":{"cache_write_tokens":5,"cached_tokens":10}}})");
}

TEST(MessageToResponse, ManyUnknownMembersAreKeptInTheirOrder) {
  using openai::fixtures::many_members;
  using openai::fixtures::many_members_after_take;
  using openai::fixtures::many_members_read;
  // Unknown members are placed at three levels: inside a content block ("b"), inside usage ("u")
  // and on the reply itself ("r").
  const GatewayResponse neutral = message_to_response(
      reply_with(R"([{"type":"text","text":"hi")" + many_members("b") + "}]",
                 R"(,"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2)" +
                     many_members("u") + "}" + many_members("r")));
  // Reply-level extras open with type and stop_sequence, followed by the unknown reply members in
  // the order they were read.
  EXPECT_EQ(kept(neutral.extras), R"({"type":"message","stop_sequence":null)" + many_members_read("r") + "}");
  ASSERT_TRUE(neutral.usage.has_value());
  // substr(1) drops the leading comma of the read form, because no known member precedes these in
  // usage extras.
  EXPECT_EQ(kept(neutral.usage->extras), "{" + many_members_read("u").substr(1) + "}");
  ASSERT_EQ(neutral.choices.size(), 1U);
  // Reading the block took its "type" out from the front: the last member stands there now.
  EXPECT_EQ(kept(neutral.choices[0].message_extras),
            R"({"content":[{"type":"text","text":"hi")" + many_members_after_take("b") + "}]}");
}

// A reply made neutral only to be rendered for the caller keeps neither the
// snapshot nor the blocks as written (only an Anthropic rendering reads them),
// and renders the same.
TEST(MessageToResponse, ALeanReplyRendersTheSame) {
  // Renders with a fixed created value, so that the full and lean outputs compare as plain
  // strings.
  const auto rendered = [](const GatewayResponse& r, std::string_view provider) {
    std::string out;
    openai::render_openai_response(r, provider, 1700000000).write_json(out);
    return out;
  };
  for (const char* name : {"anthropic/reply_server_tools.json", "anthropic/reply_thinking.json"}) {
    const Message message = message_of(openai::fixtures::fixture(name));
    const GatewayResponse full = message_to_response(message);
    // KeepSnapshot::No drops the snapshot and the verbatim content blocks; the next checks confirm
    // that the full form keeps both.
    const GatewayResponse lean = message_to_response(message, gateway::KeepSnapshot::No);
    ASSERT_TRUE(full.snapshot) << name;
    EXPECT_FALSE(lean.snapshot) << name;
    ASSERT_EQ(lean.choices.size(), 1U) << name;
    EXPECT_NE(kept(full.choices[0].message_extras).find(R"("content":)"), std::string::npos) << name;
    EXPECT_EQ(kept(lean.choices[0].message_extras).find(R"("content":)"), std::string::npos) << name;
    // Each fixture is rendered under two provider names, and the lean and full forms must match
    // under both.
    for (const std::string_view provider : {"anthropic", "an"}) {
      EXPECT_EQ(rendered(lean, provider), rendered(full, provider)) << name << " for " << provider;
    }
  }
}

TEST(MessageToResponse, UsageTable) {
  using Count = std::optional<std::uint64_t>;
  // Each row gives a usage object, then the expected counters (an empty optional means absent),
  // then the kept extras. In the third row, a null cache_read leaves cached absent, and 10 + 3 =
  // 13 for prompt. In the sixth row, the unknown x and y come back as y then x, because taking
  // thinking_tokens from the front moves the last member into its place. In the last row, the sums
  // exceed 32 bits: 4294967295 × 2 = 8589934590, and total is 12884901885.
  const struct {
    const char* usage;
    Count prompt, completion, total, reasoning, cached, written;
    const char* kept;
  } cases[] = {
      {R"({"input_tokens":10,"output_tokens":4,"cache_read_input_tokens":5})", 15, 4, 19, {}, 5, {},
       R"({"input_tokens":10})"},
      {R"({"input_tokens":10,"output_tokens":4,"cache_creation_input_tokens":0,"cache_read_input_tokens":0})", 10, 4,
       14, {}, 0, 0, ""},
      {R"({"input_tokens":10,"output_tokens":4,"cache_read_input_tokens":null,"cache_creation_input_tokens":3})", 13,
       4, 17, {}, {}, 3, R"({"cache_read_input_tokens":null,"input_tokens":10})"},
      {R"({"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":null})", 1, 2, 3, {}, {}, {},
       R"({"cache_creation_input_tokens":null})"},
      {R"({"input_tokens":1,"output_tokens":9,"output_tokens_details":{"thinking_tokens":7}})", 1, 9, 10, 7, {}, {},
       R"({"output_tokens_details":{}})"},
      {R"({"input_tokens":1,"output_tokens":9,"output_tokens_details":{"thinking_tokens":7,"x":1,"y":2}})", 1, 9, 10,
       7, {}, {}, R"({"output_tokens_details":{"y":2,"x":1}})"},
      {R"({"input_tokens":1,"output_tokens":9,"output_tokens_details":{"thinking_tokens":null}})", 1, 9, 10, {}, {},
       {}, R"({"output_tokens_details":{"thinking_tokens":null}})"},
      {R"({"input_tokens":1,"output_tokens":9,"output_tokens_details":null})", 1, 9, 10, {}, {}, {},
       R"({"output_tokens_details":null})"},
      {R"({"input_tokens":4294967295,"output_tokens":4294967295,"cache_read_input_tokens":4294967295})",
       8589934590U, 4294967295U, 12884901885U, {}, 4294967295U, {}, R"({"input_tokens":4294967295})"},
  };
  for (const auto& c : cases) {
    // The reply has empty content and no stop_reason, so only the usage translation varies from
    // row to row.
    const GatewayResponse r = message_to_response(reply_with("[]", std::string(R"(,"usage":)") + c.usage));
    const gateway::GatewayUsage& u = *r.usage;
    EXPECT_EQ(u.prompt_tokens, c.prompt) << c.usage;
    EXPECT_EQ(u.completion_tokens, c.completion) << c.usage;
    EXPECT_EQ(u.total_tokens, c.total) << c.usage;
    EXPECT_EQ(u.reasoning_tokens, c.reasoning) << c.usage;
    EXPECT_EQ(u.cached_tokens, c.cached) << c.usage;
    EXPECT_EQ(u.cache_write_tokens, c.written) << c.usage;
    EXPECT_EQ(kept(u.extras), c.kept) << c.usage;
  }
}

TEST(MessageToResponse, RoleStopReasonAndReplyMembers) {
  const std::string usage = R"(,"usage":{"input_tokens":1,"output_tokens":1})";
  // A reply with no stop_reason and empty content: it yields no parts and FinishKind::Other with
  // an empty word.
  GatewayResponse r = message_to_response(reply_with("[]", usage));
  EXPECT_TRUE(r.choices[0].parts.empty());
  EXPECT_EQ(kept(r.choices[0].message_extras), R"({"content":[]})");
  EXPECT_EQ(r.choices[0].finish_reason, (gateway::FinishReason{FinishKind::Other, ""}));
  // stop_sequence is kept as null even though the reply never wrote that member.
  EXPECT_EQ(kept(r.extras), R"({"type":"message","stop_sequence":null})");

  const auto with_role = [&](std::string_view role) {
    return message_to_response(message_of(R"({"id":"m","type":"message","role":")" + std::string(role) +
                                          R"(","model":"c","content":[])" + usage + "}"));
  };
  EXPECT_EQ(with_role("user").choices[0].role, gateway::Role::User);
  EXPECT_EQ(kept(with_role("user").choices[0].message_extras), R"({"content":[]})");
  // Any role other than assistant or user maps to User, and the original role is kept in
  // message_extras. A "user" role keeps nothing but content.
  EXPECT_EQ(with_role("system").choices[0].role, gateway::Role::User);
  EXPECT_EQ(kept(with_role("system").choices[0].message_extras), R"({"role":"system","content":[]})");

  const struct {
    const char* word;
    FinishKind kind;
  } reasons[] = {{"end_turn", FinishKind::Stop},
                 {"stop_sequence", FinishKind::Stop},
                 {"max_tokens", FinishKind::Length},
                 {"model_context_window_exceeded", FinishKind::Length},
                 {"tool_use", FinishKind::ToolCalls},
                 {"refusal", FinishKind::ContentFilter},
                 {"pause_turn", FinishKind::Other},
                 {"End_turn", FinishKind::Other}};
  for (const auto& reason : reasons) {
    r = message_to_response(reply_with("[]", R"(,"stop_reason":")" + std::string(reason.word) +
                                                 R"(","stop_sequence":"###")" + usage));
    EXPECT_EQ(r.choices[0].finish_reason, (gateway::FinishReason{reason.kind, reason.word})) << reason.word;
    // Here stop_sequence is a string, and it is kept as read.
    EXPECT_EQ(kept(r.extras), R"({"type":"message","stop_sequence":"###"})");
  }
  // An absent stop reason maps to Other.
  EXPECT_EQ(finish_reason_from_stop_reason(std::nullopt), FinishKind::Other);
}

TEST(ContentBlocksToParts, OnePartPerBlock) {
  const Message m = reply_with(
      R"([{"type":"text","text":"t","cache_control":{"type":"ephemeral","ttl":"5m"}},)"
      R"({"type":"text","text":"u","cache_control":null},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"},"cache_control":{"type":"ephemeral"}},)"
      R"({"type":"image","source":{"type":"text","media_type":"text/plain","data":"x"}},)"
      R"({"type":"image","source":{"type":"s3","key":"k"}},)"
      R"({"type":"document","source":{"type":"file","file_id":"f1"},"title":null},)"
      R"({"type":"document","source":{"type":"url","url":"u"},"title":"T"},)"
      R"({"type":"tool_use","id":"a","name":"f","input":{}},)"
      R"({"type":"tool_result","tool_use_id":"a","content":"done"},)"
      R"({"type":"tool_result","tool_use_id":"b","is_error":true},)"
      R"({"type":"tool_result","tool_use_id":"c","content":[{"type":"tool_result","tool_use_id":"d","content":"in"}]},)"
      R"({"type":"thinking","thinking":"hm"},)"
      R"({"type":"redacted_thinking","data":"opaque"},)"
      R"({"type":"server_tool_use","id":"s","name":"web_search","input":{"query":"q"}}])",
      R"(,"usage":{"input_tokens":1,"output_tokens":1})");
  using gateway::CacheHint;
  using gateway::MediaSource;
  // Only base64 image sources map to Image; the "text" and "s3" sources, like server_tool_use,
  // become raw blocks written back verbatim. A null cache_control gives no hint, and an object
  // without ttl gives a hint with no ttl. A tool_result without content yields no parts and the
  // error flag. Nested tool_result content nests parts. redacted_thinking becomes an Encrypted
  // reasoning detail, and thinking without a signature carries none.
  const std::vector<ContentPart> expected = {
      text("t", CacheHint{.ttl = "5m"}),
      text("u"),
      {ContentPart::Image{.source = inline_bytes("image/png", "AA"), .detail = {}, .cache = CacheHint{}}},
      raw(R"({"type":"image","source":{"type":"text","media_type":"text/plain","data":"x"}})"),
      raw(R"({"type":"image","source":{"type":"s3","key":"k"}})"),
      document({MediaSource::ProviderFile{"f1"}}),
      document(url("u"), "T"),
      tool_call("a", "f", "{}"),
      tool_result("a", {text("done")}),
      tool_result("b", {}, true),
      tool_result("c", {tool_result("d", {text("in")})}),
      reasoning("hm", "anthropic"),
      {ContentPart::Reasoning{.detail = {gateway::ReasoningDetail::Encrypted{"opaque"}},
                              .provenance = "anthropic",
                              .id = {}}},
      raw(R"({"type":"server_tool_use","id":"s","name":"web_search","input":{"query":"q"}})"),
  };
  const std::vector<ContentPart> parts = content_blocks_to_parts(m.content);
  // Sizes are asserted first so the indexed loop stays in range; the index is streamed on failure
  // to point at the block.
  ASSERT_EQ(parts.size(), expected.size());
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i], expected[i]) << i;
}

}  // namespace
}  // namespace corvane::anthropic
