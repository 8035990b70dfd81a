/*
 * Tests the two directions of chat completion reply translation. gateway_response_from_openai
 * reads a wire reply into a neutral GatewayResponse; members the neutral fields cannot hold are
 * kept in Extras, and a wire snapshot is kept by default. The render_openai_* functions write the
 * neutral reply back for the caller. They build members from the neutral fields, then lay the kept
 * members over them and drop kept members of the wrong shape. Round trips must be byte exact, and
 * the order of kept members follows removal that moves the last member into each freed slot.
 */
#include "gateway/openai_compat/api/chat_completions/reply_translation.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "openai_compat_translate/translate_fixtures.h"

namespace corvane::openai {
namespace {

using namespace fixtures;
using gateway::ContentPart;
using gateway::FinishKind;
using gateway::GatewayChoice;
using gateway::GatewayResponse;
using gateway::GatewayUsage;
using gateway::Role;

// Arrival time handed to rendering; it becomes "created" only when the neutral reply has no
// creation time of its own.
constexpr std::uint64_t ARRIVED = 1700000000;

// Uses the default KeepSnapshot, so the result carries a snapshot.
GatewayResponse neutral_of(std::string_view reply_text) {
  return gateway_response_from_openai(reply_of(reply_text));
}

// The provider name reaches rendering; the Anthropic-shaped test passes "anthropic", and none of
// that Extras entry's members appear in its output.
std::string rendered(const GatewayResponse& response, std::string_view provider = "openai") {
  return text_of(render_openai_response(response, provider, ARRIVED));
}

// A reply with one choice whose message is `message` (members after "role":"assistant").
std::string reply_with_message(std::string_view message) {
  // message must begin with a comma, since it is spliced in right after the role member.
  return R"({"id":"r","choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant")" +
         std::string(message) + R"(}}],"created":5,"model":"m","object":"chat.completion"})";
}

ContentPart text(std::string t) { return {ContentPart::Text{.text = std::move(t), .cache = {}}}; }
// Replies read here give reasoning parts the provenance "openai_compat", so tables compare against
// that value.
ContentPart reasoning_text(std::string t, std::optional<std::string> provenance) {
  return {ContentPart::Reasoning{
      .detail = {gateway::ReasoningDetail::Text{.text = std::move(t), .signature = {}}},
      .provenance = std::move(provenance),
      .id = {}}};
}
ContentPart raw(std::string_view json_text) { return {ContentPart::Raw{value_of(json_text)}}; }

// Defaults to a Stop finish with text "stop" and the assistant role, the commonest case in these
// tests.
GatewayChoice choice(std::vector<ContentPart> parts,
                     gateway::FinishReason finish = {FinishKind::Stop, "stop"}, Role role = Role::Assistant) {
  GatewayChoice c;
  c.parts = std::move(parts);
  c.role = role;
  c.finish_reason = std::move(finish);
  return c;
}

// Leaves created, usage and snapshot unset, so rendering takes ARRIVED as the creation time.
GatewayResponse neutral_reply(std::vector<GatewayChoice> choices) {
  GatewayResponse r;
  r.id = "msg_1";
  r.model = "m";
  r.choices = std::move(choices);
  return r;
}

// ---- round trips ----------------------------------------------------------------

TEST(ReplyRoundTrip, GoldenReplyComesBackByteExact) {
  // Every member of every record, unknown members at every level, moderation,
  // log-probabilities, usage details, a custom tool call and reasoning.
  const CreateChatCompletionResponse wire = reply_of(fixture("openai_compat/golden_reply.json"));
  // The expected text is the parsed record written back out, so any value or member order the
  // neutral reply fails to carry shows as a byte difference.
  EXPECT_EQ(rendered(gateway_response_from_openai(wire)), text_of(wire));
}

TEST(ReplyRoundTrip, WithoutTheSnapshotTheNeutralReplyAndItsRenderingAreTheSame) {
  // Without a snapshot every kept member is written from the record instead
  // of copied from the snapshot, and the record is consumed as it goes.
  const CreateChatCompletionResponse wire = reply_of(fixture("openai_compat/golden_reply.json"));
  GatewayResponse kept = gateway_response_from_openai(wire);
  // KeepSnapshot::No must change nothing but the snapshot, so after resetting the other's snapshot
  // the two must compare equal.
  const GatewayResponse lean = gateway_response_from_openai(wire, gateway::KeepSnapshot::No);
  EXPECT_FALSE(lean.snapshot);
  ASSERT_TRUE(kept.snapshot);
  kept.snapshot.reset();
  EXPECT_EQ(lean, kept);
  // Rendering the snapshot-less reply must still be byte exact, so the Extras alone carry every
  // member.
  EXPECT_EQ(rendered(lean), text_of(wire));
}

TEST(ReplyRoundTrip, ProviderShapesReadRenderForTheCallerAndWriteBack) {
  // Replies as providers send them, and what the caller must receive: a
  // tool call without `type` as tool call 0 of type "function" (its `index`
  // kept), an annotation of another kind than a URL citation unchanged.
  const struct {
    std::string provider;
    std::string body;
    std::string caller;
  } rows[] = {
      {"mistral", "replies/mistral_tool_call.json", "replies/mistral_tool_call.caller.json"},
      {"openrouter", "replies/openrouter_file_annotation.json",
       "replies/openrouter_file_annotation.caller.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const CreateChatCompletionResponse wire = reply_of(fixture(row.body));
    const std::string caller = fixture(row.caller);
    // Reading the provider body into the record already yields the caller's shape, so parsing
    // fills in the missing tool call type, and the neutral path must not undo it.
    EXPECT_EQ(text_of(wire), caller);
    EXPECT_EQ(json::to_string(json::to_value(wire)), caller);
    EXPECT_EQ(rendered(gateway_response_from_openai(wire), row.provider), caller);
  }
}

TEST(ReplyRoundTrip, UnknownMembersAfterTheOptionalOnesComeBackSwapped) {
  // Taking out "object", "moderation", "service_tier" and "system_fingerprint"
  // moves the last member into each freed place in turn.
  const std::string reply =
      R"({"id":"r","choices":[],"created":5,"model":"m","object":"chat.completion","moderation":null,)"
      R"("service_tier":"default","system_fingerprint":"fp","usage":{"completion_tokens":1,"prompt_tokens":2,)"
      R"("total_tokens":3},"first":1,"second":2})";
  // Kept list [object, moderation, service_tier, system_fingerprint, first, second]: taking object
  // puts second in slot 0, taking moderation puts first in slot 1, and the last two takes leave
  // [second, first].
  EXPECT_EQ(
      rendered(neutral_of(reply)),
      R"({"id":"r","choices":[],"created":5,"model":"m","object":"chat.completion","moderation":null,)"
      R"("service_tier":"default","system_fingerprint":"fp","usage":{"completion_tokens":1,"prompt_tokens":2,)"
      R"("total_tokens":3},"second":2,"first":1})");
}

TEST(ReplyRoundTrip, ManyUnknownMembersAtEveryLevelComeBackInTheirOrder) {
  // The message is rewritten with content, refusal and role in that order, adding a null refusal,
  // so only its unknown members can keep the order they were read in.
  const std::string reply =
      R"({"id":"r","choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant","content":"hi")" +
      many_members("m") + "}" + many_members("c") + R"(}],"created":5,"model":"m","object":"chat.completion",)" +
      R"("usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3)" + many_members("u") + "}" +
      many_members("r") + "}";
  // The reply's "object" and the choice's "index" are taken first, each from
  // the front of its level; the message and usage take nothing they hold.
  EXPECT_EQ(rendered(neutral_of(reply)),
            R"({"id":"r","choices":[{"finish_reason":"stop","index":0,"message":{"content":"hi","refusal":null,)"
            R"("role":"assistant")" +
                many_members_read("m") + "}" + many_members_after_take("c") +
                R"(}],"created":5,"model":"m","object":"chat.completion",)" +
                R"("usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3)" + many_members_read("u") +
                "}" + many_members_after_take("r") + "}");
}

TEST(ReplyRoundTrip, EmptyToolCallsAndReasoningComeBack) {
  // Neither an empty tool call list nor an empty reasoning text yields a part, so both return only
  // as kept message members.
  EXPECT_EQ(
      rendered(neutral_of(reply_with_message(R"(,"tool_calls":[],"reasoning_content":"")"))),
      R"({"id":"r","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,)"
      R"("role":"assistant","tool_calls":[],"reasoning_content":""}}],"created":5,"model":"m","object":"chat.completion"})");
}

// ---- reply to neutral -------------------------------------------------------------

TEST(ReplyToNeutral, SnapshotExtrasAndNeutralFields) {
  const GatewayResponse r = neutral_of(
      R"({"id":"r1","choices":[{"finish_reason":"stop","index":7,"message":{"role":"assistant","content":"hi"}}],)"
      R"("created":123,"model":"gpt","object":"chat.completion"})");
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.model, "gpt");
  EXPECT_EQ(r.created, 123U);
  ASSERT_TRUE(r.snapshot);
  EXPECT_EQ(r.snapshot->dialect, gateway::Dialect::OpenAiCompat);
  // The snapshot is the record as written, so the message already shows content, a null refusal
  // and role in record order.
  EXPECT_EQ(
      json::to_string(r.snapshot->json),
      R"({"id":"r1","choices":[{"finish_reason":"stop","index":7,"message":{"content":"hi","refusal":null,)"
      R"("role":"assistant"}}],"created":123,"model":"gpt","object":"chat.completion"})");
  // The reply's Extras are never empty, and every choice keeps its own number.
  EXPECT_EQ(kept_text(r.extras), R"({"object":"chat.completion"})");
  ASSERT_EQ(r.choices.size(), 1U);
  // The index 7 is kept rather than taken from the choice's position, which would give 0.
  EXPECT_EQ(kept_text(r.choices[0].extras), R"({"index":7})");
  EXPECT_EQ(r.choices[0].parts, std::vector<ContentPart>{text("hi")});
  EXPECT_TRUE(r.choices[0].message_extras.empty());
  EXPECT_EQ(r.choices[0].role, Role::Assistant);
  // A reply without a usage member leaves usage unset rather than zeroed.
  EXPECT_EQ(r.usage, std::nullopt);
}

TEST(ReplyToNeutral, UnknownMembersNamedLikeKnownOnesAreLaidOverThem) {
  CreateChatCompletionResponse reply = reply_of(reply_with_message(R"(,"audio":null)"));
  reply.unknown_fields = object_of(R"({"choices":1})");
  reply.choices[0]->unknown_fields = object_of(R"({"message":[],"logprobs":2})");
  // The known logprobs and audio are both null; the kept lists show the unknown values 2 and 3 in
  // their place.
  reply.choices[0]->logprobs.set_null();
  reply.choices[0]->message.unknown_fields = object_of(R"({"audio":3})");
  const GatewayResponse r = gateway_response_from_openai(std::move(reply));
  ASSERT_EQ(r.choices.size(), 1U);
  // Here unknown members come after the known ones, and take their places.
  EXPECT_EQ(kept_text(r.choices[0].extras), R"({"index":0,"logprobs":2,"message":[]})");
  EXPECT_EQ(kept_text(r.choices[0].message_extras), R"({"audio":3})");
  EXPECT_EQ(kept_text(r.extras), R"({"object":"chat.completion","choices":1})");
}

TEST(ReplyToNeutral, ReplyMapKeepsOptionalMembersAsSent) {
  const auto reply_map = [](std::string_view members) {
    return kept_text(neutral_of(R"({"id":"r","choices":[],"created":5,"model":"m","object":"o")" +
                                std::string(members) + "}")
                         .extras);
  };
  EXPECT_EQ(reply_map(R"(,"service_tier":null)"), R"({"object":"o","service_tier":null})");
  // A null system_fingerprint leaves no kept member, unlike a null service_tier above; the unknown
  // x is still kept.
  EXPECT_EQ(reply_map(R"(,"system_fingerprint":null,"x":[1])"), R"({"object":"o","x":[1]})");
  EXPECT_EQ(reply_map(R"(,"service_tier":"flex","system_fingerprint":"fp")"),
            R"({"object":"o","service_tier":"flex","system_fingerprint":"fp"})");
}

TEST(ReplyToNeutral, MessageParts) {
  const struct {
    const char* message;
    std::vector<ContentPart> parts;
    const char* kept;
  } cases[] = {
      {R"(,"content":"hi","reasoning_content":"thinking")",
       {reasoning_text("thinking", "openai_compat"), text("hi")},
       R"({"reasoning_content":"thinking"})"},
      {R"(,"reasoning_content":"")", {}, R"({"reasoning_content":""})"},
      {R"(,"reasoning_content":null)", {}, R"({"reasoning_content":null})"},
      {R"(,"reasoning_content":5,"content":"")", {text("")}, R"({"reasoning_content":5})"},
      {R"(,"content":null,"refusal":null)", {}, ""},
      {R"(,"refusal":"no")", {}, R"({"refusal":"no"})"},
      {R"(,"tool_calls":[])", {}, R"({"tool_calls":[]})"},
      {R"(,"tool_calls":[{"id":"c","type":"function","function":{"arguments":"{}","name":"f"}}])",
       {{ContentPart::ToolCall{.id = "c", .name = "f", .arguments = "{}"}}},
       ""},
      // Anything a neutral tool call would lose travels whole.
      {R"(,"tool_calls":[{"id":"c","type":"function","function":{"arguments":"{}","name":"f","x":1}}])",
       {raw(R"({"id":"c","type":"function","function":{"arguments":"{}","name":"f","x":1}})")},
       ""},
      {R"(,"tool_calls":[{"id":"c","type":"custom","function":{"arguments":"{}","name":"f"}}])",
       {raw(R"({"id":"c","type":"custom","function":{"arguments":"{}","name":"f"}})")},
       ""},
      {R"(,"tool_calls":[{"id":"c","type":"custom","custom":{"input":"i","name":"g"}}])",
       {raw(R"({"id":"c","type":"custom","custom":{"input":"i","name":"g"}})")},
       ""},
      {R"(,"audio":null,"function_call":{"arguments":"{}","name":"f"},"annotations":[])",
       {},
       R"({"annotations":[],"audio":null,"function_call":{"arguments":"{}","name":"f"}})"},
  };
  // Each row gives the members after role, the parts expected, and the kept message members as
  // text, where an empty text stands for none kept.
  for (const auto& c : cases) {
    // Rows show that a reasoning_content string both becomes a reasoning part placed before the
    // text and stays kept, and that a function tool call becomes a neutral part only when it has
    // exactly id, type and function with arguments and name.
    const GatewayResponse r = neutral_of(reply_with_message(c.message));
    ASSERT_EQ(r.choices.size(), 1U);
    EXPECT_EQ(r.choices[0].parts, c.parts) << c.message;
    EXPECT_EQ(kept_text(r.choices[0].message_extras), c.kept) << c.message;
  }
}

TEST(ReplyToNeutral, RolesAndFinishReasons) {
  const auto first_choice = [](std::string_view finish, std::string_view role) {
    return neutral_of(R"({"id":"r","choices":[{"finish_reason":")" + std::string(finish) +
                      R"(","index":0,"message":{"role":")" + std::string(role) +
                      R"("}}],"created":5,"model":"m","object":"o"})")
        .choices.at(0);
  };
  // developer has no neutral role of its own, so it reads as System and keeps the wire text to be
  // written back.
  const GatewayChoice developer = first_choice("end_turn", "developer");
  EXPECT_EQ(developer.role, Role::System);
  EXPECT_EQ(kept_text(developer.message_extras), R"({"role":"developer"})");
  // Only the exact wire names map to a kind; end_turn becomes Other with its text kept.
  EXPECT_EQ(developer.finish_reason, (gateway::FinishReason{FinishKind::Other, "end_turn"}));
  const GatewayChoice assistant = first_choice("stop", "assistant");
  EXPECT_EQ(assistant.role, Role::Assistant);
  EXPECT_TRUE(assistant.message_extras.empty());
  EXPECT_EQ(assistant.finish_reason, (gateway::FinishReason{FinishKind::Stop, "stop"}));
  // Matching is case sensitive, so "STOP" is Other.
  EXPECT_EQ(first_choice("STOP", "tool").finish_reason, (gateway::FinishReason{FinishKind::Other, "STOP"}));
}

TEST(ReplyToNeutral, UsageTakesDetailCountsOut) {
  const auto usage_of = [](std::string_view usage) {
    return neutral_of(R"({"id":"r","choices":[],"created":5,"model":"m","object":"o","usage":)" +
                      std::string(usage) + "}")
        .usage;
  };
  // total_tokens 9 is taken as sent, not as the sum 1 + 2.
  const std::optional<GatewayUsage> u = usage_of(
      R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":9,"prompt_tokens_details":{"audio_tokens":1,)"
      R"("cached_tokens":3,"z":0},"completion_tokens_details":{"reasoning_tokens":4,"audio_tokens":5},"cost":0.5})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->completion_tokens, 1U);
  EXPECT_EQ(u->prompt_tokens, 2U);
  EXPECT_EQ(u->total_tokens, 9U);
  EXPECT_EQ(u->cached_tokens, 3U);
  EXPECT_EQ(u->cache_write_tokens, std::nullopt);
  EXPECT_EQ(u->reasoning_tokens, 4U);
  // [audio_tokens, cached_tokens, z]: taking cached_tokens moves z into its place.
  EXPECT_EQ(kept_text(u->extras), R"({"prompt_tokens_details":{"audio_tokens":1,"z":0},)"
                                  R"("completion_tokens_details":{"audio_tokens":5},"cost":0.5})");
  // An empty details object still leaves a kept member, while a usage with no details leaves no
  // Extras at all.
  const std::optional<GatewayUsage> empty =
      usage_of(R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"prompt_tokens_details":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(kept_text(empty->extras), R"({"prompt_tokens_details":{}})");
  EXPECT_TRUE(usage_of(R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3})")->extras.empty());
}

// ---- neutral to the caller's reply ------------------------------------------------

TEST(RenderReply, AnthropicShapedReplyGetsTheDefaults) {
  // As the Messages converter builds it: no creation time, no "openai_compat"
  // entries anywhere, Extras only under "anthropic".
  GatewayResponse r = neutral_reply({
      choice({reasoning_text("step 1", "anthropic"),
              text("a"),
              reasoning_text("step 2", "anthropic"),
              text("b"),
              {ContentPart::ToolCall{.id = "toolu_1", .name = "f", .arguments = R"({"x":1})"}}},
             {FinishKind::ToolCalls, "tool_use"}),
      choice({}, {FinishKind::Other, ""}, Role::User),
  });
  // These anthropic members never reach the output; "object" is still written as
  // "chat.completion".
  r.extras = {{"anthropic", value_of(R"({"type":"message","object":"x"})")}};
  // Likewise this refusal is not written, so the message shows a null refusal.
  r.choices[0].message_extras = {{"anthropic", value_of(R"({"refusal":"r"})")}};
  r.usage = GatewayUsage{.prompt_tokens = 10,
                         .completion_tokens = 5,
                         .total_tokens = 15,
                         .reasoning_tokens = {},
                         .cached_tokens = 3,
                         .cache_write_tokens = 2,
                         .extras = {}};
  // An Anthropic snapshot is not copied, so everything below is built from the neutral fields.
  r.snapshot =
      gateway::WireSnapshot{.json = value_of(R"({"id":"msg_1"})"), .dialect = gateway::Dialect::Anthropic};
  // Text parts are joined with newlines into content, and reasoning texts are joined into
  // reasoning_content after tool_calls. ToolCalls renders as "tool_calls", and the second choice
  // gets index 1 from its position. Cache write and cached counts go into prompt_tokens_details.
  EXPECT_EQ(
      rendered(r, "anthropic"),
      R"({"id":"msg_1","choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"a\nb",)"
      R"("refusal":null,"role":"assistant","tool_calls":[{"id":"toolu_1","type":"function",)"
      R"("function":{"arguments":"{\"x\":1}","name":"f"}}],"reasoning_content":"step 1\nstep 2"}},)"
      R"({"finish_reason":"","index":1,"message":{"content":null,"refusal":null,"role":"user"}}],)"
      R"("created":1700000000,"model":"m","object":"chat.completion","usage":{"completion_tokens":5,)"
      R"("prompt_tokens":10,"total_tokens":15,"prompt_tokens_details":{"cache_write_tokens":2,"cached_tokens":3}}})");
}

TEST(RenderReply, CreationTimeIsKeptWhenKnown) {
  GatewayResponse r = neutral_reply({});
  // Zero is a known creation time and must be kept, not replaced by the arrival time.
  r.created = 0;
  EXPECT_EQ(render_openai_response(r, "openai", ARRIVED).created, 0U);
  r.created.reset();
  EXPECT_EQ(render_openai_response(r, "openai", ARRIVED).created, ARRIVED);
  EXPECT_EQ(rendered(r),
            R"({"id":"msg_1","choices":[],"created":1700000000,"model":"m","object":"chat.completion"})");
}

TEST(RenderReply, MessageFromPartsAndKeptMembers) {
  const auto message = [](std::vector<ContentPart> parts, std::string_view kept = "") {
    GatewayChoice c = choice(std::move(parts));
    if (!kept.empty()) c.message_extras = kept_extras(kept);
    return text_of(render_openai_message(c, "openai"));
  };
  const gateway::ReasoningDetail summary{gateway::ReasoningDetail::Summary{"sum"}};
  const gateway::ReasoningDetail secret{gateway::ReasoningDetail::Encrypted{"opaque"}};
  EXPECT_EQ(message({text("a"), text("b")}), R"({"content":"a\nb","refusal":null,"role":"assistant"})");
  // Summaries and reasoning texts both feed reasoning_content, joined as "sum\nt"; the encrypted
  // detail has no place in it and is left out.
  EXPECT_EQ(message({{ContentPart::Reasoning{.detail = summary, .provenance = {}, .id = {}}},
                     {ContentPart::Reasoning{.detail = secret, .provenance = {}, .id = {}}},
                     reasoning_text("t", "openai_compat")}),
            R"({"content":null,"refusal":null,"role":"assistant","reasoning_content":"sum\nt"})");
  // A kept reasoning_content is the provider's own and is written once, as it was.
  EXPECT_EQ(message({reasoning_text("t", "openai_compat"), text("x")}, R"({"reasoning_content":"kept"})"),
            R"({"content":"x","refusal":null,"role":"assistant","reasoning_content":"kept"})");
  // Only raw parts that read as tool calls have a place; media and results are skipped.
  EXPECT_EQ(
      message({raw(R"({"id":"c","type":"custom","custom":{"input":"i","name":"g"},"s":1})"),
               raw(R"({"a":1})"),
               raw(R"("s")"),
               {ContentPart::Image{.source = {gateway::MediaSource::Url{"u"}}, .detail = {}, .cache = {}}},
               {ContentPart::ToolResult{.call_id = "c", .content = {text("in")}, .is_error = false}}}),
      R"({"content":null,"refusal":null,"role":"assistant","tool_calls":[)"
      R"({"id":"c","type":"custom","custom":{"input":"i","name":"g"},"s":1}]})");
  // Built tool calls replace a kept list; without any, the kept list stays.
  EXPECT_EQ(message({{ContentPart::ToolCall{.id = "c", .name = "f", .arguments = ""}}},
                    R"({"tool_calls":[],"k":1})"),
            R"({"content":null,"refusal":null,"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
            R"("function":{"arguments":"","name":"f"}}],"k":1})");
  // With no tool call parts, the kept empty list is written as it was.
  EXPECT_EQ(message({}, R"({"tool_calls":[],"k":1})"),
            R"({"content":null,"refusal":null,"role":"assistant","tool_calls":[],"k":1})");
  // Kept members of the wrong shape are dropped.
  EXPECT_EQ(
      message(
          {},
          R"({"role":1,"refusal":2,"audio":{},"function_call":[],"annotations":[)"
          R"({"type":"url_citation","url_citation":{"end_index":1,"start_index":0,"title":"t","url":"u"}},)"
          R"({"type":"url_citation"}]})"),
      R"({"content":null,"refusal":null,"role":"assistant"})");
  // An unknown role text such as "critic" is written as is, and function_call comes out in record
  // order, arguments before name.
  EXPECT_EQ(
      message({},
              R"({"role":"critic","refusal":"no","audio":null,"function_call":{"name":"f","arguments":"{}"},)"
              R"("annotations":[]})"),
      R"({"content":null,"refusal":"no","role":"critic","annotations":[],"audio":null,)"
      R"("function_call":{"arguments":"{}","name":"f"}})");
}

TEST(RenderReply, ChoiceIndexAndFinishReason) {
  GatewayResponse r =
      neutral_reply({choice({}, {FinishKind::Stop, "end_turn"}), choice({}, {FinishKind::Length, "length"}),
                     choice({}, {FinishKind::Other, "weird"})});
  // A string index does not read, so position 0 is used; logprobs null and x stay.
  r.choices[0].extras = kept_extras(R"({"index":"3","logprobs":null,"x":1})");
  // -1 does not read as an index, so position 1 is used.
  r.choices[1].extras = kept_extras(R"({"index":-1})");
  // 4294967301 is 2^32 + 5, read as its low 32 bits, so 5 is written instead of position 2.
  r.choices[2].extras = kept_extras(R"({"index":4294967301})");
  EXPECT_EQ(
      rendered(r),
      R"({"id":"msg_1","choices":[{"finish_reason":"stop","index":0,"logprobs":null,"message":{"content":null,)"
      R"("refusal":null,"role":"assistant"},"x":1},{"finish_reason":"length","index":1,"message":{"content":null,)"
      R"("refusal":null,"role":"assistant"}},{"finish_reason":"weird","index":5,"message":{"content":null,)"
      R"("refusal":null,"role":"assistant"}}],"created":1700000000,"model":"m","object":"chat.completion"})");
}

TEST(RenderReply, FinishReasonText) {
  const struct {
    FinishKind kind;
    const char* text;
    const char* expected;
  } cases[] = {
      {FinishKind::Stop, "end_turn", "stop"},
      {FinishKind::Stop, "stop", "stop"},
      {FinishKind::Length, "length", "length"},
      {FinishKind::Length, "max_tokens", "length"},
      {FinishKind::ToolCalls, "tool_use", "tool_calls"},
      {FinishKind::ContentFilter, "refusal", "content_filter"},
      {FinishKind::Other, "pause_turn", "pause_turn"},
      {FinishKind::Other, "", ""},
      {FinishKind::Other, "stop", "stop"},
  };
  // Known kinds write their OpenAI name whatever the neutral text says; Other writes its text
  // unchanged, even an empty one.
  for (const auto& c : cases) EXPECT_EQ(finish_reason_openai_text(c.kind, c.text), c.expected) << c.text;
}

TEST(RenderReply, UsageDetailsFromNeutralCounts) {
  const auto usage = [](GatewayUsage u, std::string_view kept = "") {
    if (!kept.empty()) u.extras = kept_extras(kept);
    return json::to_json(render_openai_usage(u, "openai"));
  };
  GatewayUsage cached;
  cached.cached_tokens = 5;
  GatewayUsage reasoning;
  reasoning.reasoning_tokens = 7;
  GatewayUsage totals;
  totals.prompt_tokens = 1;
  totals.completion_tokens = 2;
  totals.total_tokens = 10;
  // An empty usage still writes all three counts as zero and adds no details objects.
  EXPECT_EQ(usage({}), R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})");
  EXPECT_EQ(
      usage(cached),
      R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0,"prompt_tokens_details":{"cached_tokens":5}})");
  // The neutral reasoning count is written into the kept details object, after its audio_tokens
  // and before x, and the kept cost stays.
  EXPECT_EQ(usage(reasoning, R"({"completion_tokens_details":{"audio_tokens":1,"x":2},"cost":1})"),
            R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0,)"
            R"("completion_tokens_details":{"audio_tokens":1,"reasoning_tokens":7,"x":2},"cost":1})");
  // A kept details object that does not read is left out.
  EXPECT_EQ(usage({}, R"({"prompt_tokens_details":{"cached_tokens":-1},"completion_tokens_details":5})"),
            R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})");
  // The total is the provider's figure, never a sum.
  EXPECT_EQ(usage(totals), R"({"completion_tokens":2,"prompt_tokens":1,"total_tokens":10})");
}

TEST(RenderReply, CountsTooLargeForTheWireAreWrittenAsTheLargestItCarries) {
  // Neither wrapped to their low 32 bits nor dropped.
  constexpr std::uint64_t big = (std::uint64_t{1} << 32) + 5;
  // big is 2^32 + 5; wrapping would write 5, so each count above 4294967295 is clamped to it,
  // while 4294967295 itself fits exactly.
  const GatewayUsage u{.prompt_tokens = big,
                       .completion_tokens = 4294967295U,
                       .total_tokens = big,
                       .reasoning_tokens = big,
                       .cached_tokens = big,
                       .cache_write_tokens = 1,
                       .extras = {}};
  EXPECT_EQ(json::to_json(render_openai_usage(u, "openai")),
            R"({"completion_tokens":4294967295,"prompt_tokens":4294967295,"total_tokens":4294967295,)"
            R"("completion_tokens_details":{"reasoning_tokens":4294967295},)"
            R"("prompt_tokens_details":{"cache_write_tokens":1,"cached_tokens":4294967295}})");
}

TEST(RenderReply, KeptMembersNamedLikeWrittenOnesReplaceThemAndAreNeverWrittenTwice) {
  GatewayResponse r = neutral_reply({choice({text("a")})});
  // model "kept" and created 7 replace the neutral model and the arrival time; x has no written
  // counterpart, so it goes at the end.
  r.extras = kept_extras(R"({"model":"kept","x":1,"created":7,"id":5})");
  // A kept finish_reason replaces the one built from the Stop kind.
  r.choices[0].extras = kept_extras(R"({"finish_reason":"halt"})");
  // The kept content replaces the text built from the part "a", and y follows role.
  r.choices[0].message_extras = kept_extras(R"({"content":"kept text","y":2})");
  // The kept total 30 replaces the neutral total 3, and z is appended after the counts.
  r.usage = GatewayUsage{.prompt_tokens = 1,
                         .completion_tokens = 2,
                         .total_tokens = 3,
                         .reasoning_tokens = {},
                         .cached_tokens = {},
                         .cache_write_tokens = {},
                         .extras = kept_extras(R"({"total_tokens":30,"z":3})")};
  // "id" 5 is no string: dropped, the neutral id stays.
  EXPECT_EQ(rendered(r),
            R"({"id":"msg_1","choices":[{"finish_reason":"halt","index":0,"message":{"content":"kept text",)"
            R"("refusal":null,"role":"assistant","y":2}}],"created":7,"model":"kept","object":"chat.completion",)"
            R"("usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":30,"z":3},"x":1})");
}

}  // namespace
}  // namespace corvane::openai
