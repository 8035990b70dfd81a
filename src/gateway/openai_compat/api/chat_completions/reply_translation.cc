/*
 * Translates a provider's chat-completions reply into the neutral reply, and renders a neutral
 * reply back into the caller's chat.completion. On the way in, text, reasoning and tool calls
 * become content parts. Members with no neutral field are gathered into one map per level (reply,
 * choice, message, usage) and wrapped as openai_compat Extras; when a snapshot is kept, a member's
 * form is copied from it. On the way out, KeptMembers consumes those Extras: named members are
 * taken back into the record, parts are rebuilt into content, reasoning_content and tool_calls,
 * and rest() writes what remains as unknown members. Both directions free each choice as they go.
 */
#include "gateway/openai_compat/api/chat_completions/reply_translation.h"

#include <algorithm>
#include <expected>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/pass_through.h"
#include "gateway/openai_compat/api/chat_completions/tri_value.h"
#include "gateway/types/extras.h"
#include "gateway/types/role.h"
#include "gateway/types/visitor.h"

namespace corvane::openai {
namespace {

using gateway::ContentPart;
using gateway::GatewayChoice;
using gateway::GatewayResponse;
using gateway::Visitor;

// A tool call becomes a neutral one only when nothing of it would be lost;
// anything else travels whole as raw JSON.
ContentPart tool_call_from_openai(ChatCompletionMessageToolCallUnion& call) {
  // Both unknown maps must be empty because a neutral ToolCall holds only id, name and arguments;
  // any other member would be lost.
  auto* function = std::get_if<ChatCompletionMessageToolCall>(&call.as_variant());
  if (function && function->type == "function" && function->unknown_fields.empty() &&
      function->function.unknown_fields.empty()) {
    return {ContentPart::ToolCall{.id = std::move(function->id),
                                  .name = std::move(function->function.name),
                                  .arguments = std::move(function->function.arguments)}};
  }
  return {ContentPart::Raw{ChatCompletionMessageToolCallUnion::to_value(call)}};
}

// `written` is the choice's object in the reply's snapshot, if it has one.
GatewayChoice choice_from_openai(Choice& wire, const json::Object* written) {
  GatewayChoice choice;

  // Built first, so index and logprobs lead the choice map. Logprobs are consumed here unless the
  // snapshot holds their written form.
  json::Object choice_map = choice_level_members(wire, written);
  // Looked up while wire.unknown_fields still holds the choice's unknown members; an unknown
  // member named message means the snapshot's message is not this record's.
  const json::Value* written_message = written_member(written, wire.unknown_fields, "message");
  append_unknown(choice_map, wire.unknown_fields);

  ChatCompletionResponseMessage& message = wire.message;
  const json::Object* in_snapshot = written_message ? written_message->if_object() : nullptr;
  // Copies a message member's form from the snapshot's message object when it has one; with no
  // such object (in_snapshot null), write always runs.
  const auto form = [&](std::string_view name, auto&& write) {
    return written_form(written_member(in_snapshot, message.unknown_fields, name), write);
  };
  gateway::OpenAiRole role = gateway::role_from_openai(message.role);
  json::Object message_map;
  // The role word is kept only when role_from_openai gives one beside the neutral role.
  if (role.word) message_map.push_back_new("role", std::move(*role.word));
  if (message.refusal) message_map.push_back_new("refusal", std::move(*message.refusal));
  if (message.annotations) {
    message_map.push_back_new("annotations",
                              form("annotations", [&] { return json::to_value(*message.annotations); }));
  }
  if (!message.audio.is_absent()) {
    message_map.push_back_new("audio", form("audio", [&] { return tri_to_value(message.audio); }));
  }
  if (!message.function_call.is_absent()) {
    message_map.push_back_new("function_call",
                              form("function_call", [&] { return tri_to_value(message.function_call); }));
  }

  // Providers that reason put the text beside the content; it stays among the
  // message's members as well, so the caller gets it back as sent.
  if (const json::Value* reasoning = message.unknown_fields.find("reasoning_content");
      reasoning && reasoning->is_string() && !reasoning->as_string().empty()) {
    // The reasoning text is copied, not moved, because it also stays among the message's unknown
    // members. An empty or non-string reasoning_content adds no part.
    choice.parts.push_back({ContentPart::Reasoning{
        .detail = {gateway::ReasoningDetail::Text{.text = reasoning->as_string(), .signature = {}}},
        .provenance = std::string(gateway::OPENAI_COMPAT),
        .id = {}}});
  }
  // The parts' order is reasoning, then text, then tool calls.
  if (message.content)
    choice.parts.push_back({ContentPart::Text{.text = std::move(*message.content), .cache = {}}});
  if (message.tool_calls) {
    // An empty list yields no parts, so without this entry it would vanish. A non-empty list lives
    // only in the parts and is not kept here.
    if (message.tool_calls->empty()) message_map.push_back_new("tool_calls", json::Array{});
    for (ChatCompletionMessageToolCallUnion& call : *message.tool_calls) {
      choice.parts.push_back(tool_call_from_openai(call));
    }
  }
  append_unknown(message_map, message.unknown_fields);

  choice.message_extras = gateway::wrap_openai_extras(std::move(message_map));
  choice.role = role.role;
  // The kind is parsed from the provider's word, and the word itself is kept so that rendering can
  // give it back unchanged.
  choice.finish_reason = gateway::FinishReason{.kind = gateway::parse_finish_reason(wire.finish_reason),
                                               .text = std::move(wire.finish_reason)};
  choice.extras = gateway::wrap_openai_extras(std::move(choice_map));
  return choice;
}

// A usage details object without the members that have neutral fields.
template <class Details>
json::Object details_object(const Details& details) {
  // The counts that have neutral fields are removed from this object by the caller afterwards.
  return std::move(json::to_value(details).as_object());
}

// The wire details record: the kept object (or a new one when there is none
// and the neutral usage has a count for it) with the neutral counts set into
// it, read by the record's rules; missing when it does not read.
template <class Details>
std::optional<Details> render_details(
    KeptMembers& kept, std::string_view name,
    std::initializer_list<std::pair<std::string_view, const std::optional<std::uint64_t>&>> counts) {
  // For example, with no kept prompt_tokens_details and cached_tokens = 5, the base starts as {}
  // and becomes {"cached_tokens":5}. With no kept object and every count empty, no details record
  // is written at all.
  const json::Value* taken = kept.take(name);
  json::Object base;
  if (taken && taken->is_object()) {
    base = taken->as_object();
  } else if (std::ranges::none_of(counts, [](const auto& c) { return c.second.has_value(); })) {
    return std::nullopt;
  }
  for (const auto& [count_name, count] : counts) {
    // Neutral counts are set over any kept value, saturated to the wire's 32 bits.
    if (count) base.insert(std::string(count_name), saturate_u32(*count));
  }
  std::expected<Details, json::Error> read = json::from_value<Details>(json::Value(std::move(base)));
  // An object that does not read as Details gives no record rather than an error.
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Consumes the choice's message Extras and texts; the choice's own Extras stay.
ChatCompletionResponseMessage render_message(GatewayChoice& choice, std::string_view provider) {
  // Consumes the message Extras: the kept role word comes first, and the neutral role's word is
  // used only without one, Assistant when there is no role either.
  KeptMembers kept = KeptMembers::consuming(choice.message_extras, gateway::OPENAI_COMPAT, provider);
  ChatCompletionResponseMessage out;
  out.role = take_string(kept, "role")
                 .value_or(std::string(gateway::role_word(choice.role.value_or(gateway::Role::Assistant))));

  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::vector<ChatCompletionMessageToolCallUnion> tool_calls;
  // The first text is moved in; later ones are appended to it.
  const auto join = [](std::optional<std::string>& joined, std::string& text) {
    if (joined) {
      *joined += '\n';
      *joined += text;
    } else {
      joined.emplace(std::move(text));
    }
  };
  for (ContentPart& part : choice.parts) {
    std::visit(
        Visitor{
            [&](ContentPart::Text& p) { join(content, p.text); },
            [&](ContentPart::Reasoning& p) {
              // Only Text and Summary details carry text here; other detail kinds add nothing.
              if (auto* text = std::get_if<gateway::ReasoningDetail::Text>(&p.detail.value)) {
                join(reasoning, text->text);
              } else if (auto* summary = std::get_if<gateway::ReasoningDetail::Summary>(&p.detail.value)) {
                join(reasoning, summary->summary);
              }
            },
            [&](ContentPart::ToolCall& p) {
              // A neutral tool call always goes out as a function call with no unknown members.
              tool_calls.emplace_back(
                  ChatCompletionMessageToolCall{.id = std::move(p.id),
                                                .type = "function",
                                                .function = {.arguments = std::move(p.arguments),
                                                             .name = std::move(p.name),
                                                             .unknown_fields = {}},
                                                .unknown_fields = {}});
            },
            [&](const ContentPart::Raw& p) {
              // Only a raw part that is a tool call has a place in a reply message.
              if (auto call = ChatCompletionMessageToolCallUnion::from_value(p.value)) {
                tool_calls.push_back(std::move(*call));
              }
            },
            [](const auto&) {},
        },
        part.value);
  }

  // Tool calls built from the parts replace a kept list; without any, a kept
  // (empty) list goes back as it came.
  if (!tool_calls.empty()) {
    // The kept list is removed so that it is not written again as an unknown member beside the
    // rebuilt one.
    kept.take("tool_calls");
    out.tool_calls = std::move(tool_calls);
  }
  // A kept reasoning_content is written as it came; only a reply without one, such as one built
  // from Anthropic Messages, gets the joined reasoning added.
  if (reasoning && !kept.contains("reasoning_content"))
    kept.push_back("reasoning_content", std::move(*reasoning));
  out.content = std::move(content);
  // Each named member is taken out of kept, so rest() holds only members with no field in the
  // record.
  out.refusal = take_string(kept, "refusal");
  out.annotations = take_as<std::vector<MessageAnnotation>>(kept, "annotations");
  out.audio = take_nullable_as<ChatCompletionAudio>(kept, "audio");
  out.function_call = take_nullable_as<FunctionCall>(kept, "function_call");
  // Must run before rest(), which takes whatever is left as unknown members.
  settle_named_members(kept, out);
  out.unknown_fields = kept.rest();
  return out;
}

Choice render_choice(GatewayChoice& choice, std::size_t position, std::string_view provider) {
  KeptMembers kept = KeptMembers::consuming(choice.extras, gateway::OPENAI_COMPAT, provider);
  Choice out;
  // A kept index wins; otherwise the choice's position in the list is used.
  out.index = take_index(kept, "index").value_or(static_cast<std::uint32_t>(position));
  if (choice.finish_reason) {
    // A finish reason with no kind is rendered as Other, which keeps the provider's text.
    out.finish_reason = finish_reason_openai_text(
        choice.finish_reason->kind.value_or(gateway::FinishKind::Other), choice.finish_reason->text);
  }
  // The kept value is moved out and consumed by from_taken; a value that does not read gives
  // absent.
  out.logprobs = ChoiceLogprobs::from_taken(kept.take_value("logprobs"));
  // Rendered after the choice's own members are taken, because it consumes the separate message
  // Extras.
  out.message = render_message(choice, provider);
  settle_named_members(kept, out);
  out.unknown_fields = kept.rest();
  return out;
}

}  // namespace

gateway::GatewayResponse gateway_response_from_openai(CreateChatCompletionResponse response,
                                                     gateway::KeepSnapshot keep) {
  GatewayResponse out;
  // The snapshot is written from the whole record before any member is moved out of it below.
  if (keep == gateway::KeepSnapshot::Yes) {
    out.snapshot =
        gateway::WireSnapshot{.json = json::to_value(response), .dialect = gateway::Dialect::OpenAiCompat};
  }

  // Without a snapshot this is null, and every kept member is written from the record instead of
  // copied.
  const json::Object* written = out.snapshot ? out.snapshot->json.if_object() : nullptr;
  const json::Value* written_choices = written_member(written, response.unknown_fields, "choices");
  // Moves object, system_fingerprint and the other reply-level members out of the response.
  json::Object reply_map = reply_level_members(response, written);
  append_unknown(reply_map, response.unknown_fields);

  out.choices.reserve(response.choices.size());
  for (std::size_t i = 0; i < response.choices.size(); ++i) {
    out.choices.push_back(choice_from_openai(*response.choices[i], written_element(written_choices, i)));
    // The wire choice (what it still holds too: log-probabilities, kept
    // members) is freed as the neutral form grows, not once all of it is built.
    [[maybe_unused]] const gateway::Box<Choice> translated = std::move(response.choices[i]);
  }
  if (response.usage) out.usage = gateway_usage_from_openai(std::move(*response.usage));
  out.created = response.created;
  out.id = std::move(response.id);
  out.model = std::move(response.model);
  out.extras = gateway::wrap_openai_extras(std::move(reply_map));
  return out;
}

gateway::GatewayUsage gateway_usage_from_openai(CompletionUsage usage) {
  gateway::GatewayUsage out;
  // Only prompt_tokens_details.cached_tokens, cache_write_tokens and
  // completion_tokens_details.reasoning_tokens become neutral fields; the rest of the details
  // stays in usage_map.
  out.prompt_tokens = usage.prompt_tokens;
  out.completion_tokens = usage.completion_tokens;
  out.total_tokens = usage.total_tokens;

  json::Object usage_map;
  if (usage.prompt_tokens_details) {
    json::Object details = details_object(*usage.prompt_tokens_details);
    // Taking the count removes it from the details map, so it is not held twice.
    out.cached_tokens = take_count(details, "cached_tokens");
    out.cache_write_tokens = take_count(details, "cache_write_tokens");
    usage_map.push_back_new("prompt_tokens_details", std::move(details));
  }
  if (usage.completion_tokens_details) {
    json::Object details = details_object(*usage.completion_tokens_details);
    out.reasoning_tokens = take_count(details, "reasoning_tokens");
    usage_map.push_back_new("completion_tokens_details", std::move(details));
  }
  append_unknown(usage_map, usage.unknown_fields);
  out.extras = gateway::wrap_openai_extras(std::move(usage_map));
  return out;
}

CreateChatCompletionResponse render_openai_response(GatewayResponse response, std::string_view provider,
                                                    std::uint64_t fallback_created) {
  KeptMembers kept = KeptMembers::consuming(response.extras, gateway::OPENAI_COMPAT, provider);
  CreateChatCompletionResponse out;
  // Without a kept word, the object is "chat.completion".
  out.object = take_string(kept, "object").value_or("chat.completion");
  out.choices.reserve(response.choices.size());
  for (std::size_t p = 0; p < response.choices.size(); ++p) {
    out.choices.push_back(render_choice(response.choices[p], p, provider));
    // The moved-from neutral choice is replaced by an empty one to free its remaining contents
    // now.
    response.choices[p] = gateway::GatewayChoice();  // freed as the rendered reply grows
  }
  out.id = std::move(response.id);
  // A provider that gave no creation time gets the arrival time passed in.
  out.created = response.created.value_or(fallback_created);
  out.model = std::move(response.model);
  // Moderation is taken from its kept form, including the text form built by
  // ChatCompletionModeration::to_value.
  out.moderation = take_nullable_written<ChatCompletionModeration>(kept, "moderation");
  out.service_tier = take_nullable_string(kept, "service_tier");
  out.system_fingerprint = take_string(kept, "system_fingerprint");
  if (response.usage) out.usage = render_openai_usage(*response.usage, provider);
  settle_named_members(kept, out);
  out.unknown_fields = kept.rest();
  return out;
}

ChatCompletionResponseMessage render_openai_message(GatewayChoice choice, std::string_view provider) {
  return render_message(choice, provider);
}

CompletionUsage render_openai_usage(const gateway::GatewayUsage& usage, std::string_view provider) {
  KeptMembers kept = openai_kept(usage.extras, provider);
  CompletionUsage out;
  out.prompt_tokens_details = render_details<PromptTokensDetails>(
      kept, "prompt_tokens_details",
      {{"cached_tokens", usage.cached_tokens}, {"cache_write_tokens", usage.cache_write_tokens}});
  out.completion_tokens_details = render_details<CompletionTokensDetails>(
      kept, "completion_tokens_details", {{"reasoning_tokens", usage.reasoning_tokens}});
  // The total is the provider's own figure, never summed here.
  out.completion_tokens = saturate_u32(usage.completion_tokens.value_or(0));
  out.prompt_tokens = saturate_u32(usage.prompt_tokens.value_or(0));
  out.total_tokens = saturate_u32(usage.total_tokens.value_or(0));
  settle_named_members(kept, out);
  out.unknown_fields = kept.rest();
  return out;
}

std::string finish_reason_openai_text(gateway::FinishKind kind, std::string_view text) {
  using gateway::FinishKind;
  // When the provider's word already parses to this kind, it is returned unchanged, for example
  // "stop" for Stop.
  if (gateway::parse_finish_reason(text) == kind) return std::string(text);
  switch (kind) {
    case FinishKind::Stop: return "stop";
    case FinishKind::Length: return "length";
    case FinishKind::ToolCalls: return "tool_calls";
    case FinishKind::ContentFilter: return "content_filter";
    // Other has no word of its own, so it falls through and keeps the given text.
    case FinishKind::Other: break;
  }
  return std::string(text);
}

}  // namespace corvane::openai
