/*
 * Translates one chat-completions stream chunk to a neutral GatewayChunk, and a neutral chunk back
 * to the caller's chunk. Inbound, gateway_chunk_from_openai can snapshot the wire chunk and then
 * passes each choice to choice_from_openai. That function splits the delta into ordered parts
 * (reasoning, text, tool call fragments) and keeps everything without a neutral place in the
 * choice's extras and message extras. Outbound, render_openai_chunk consumes those extras as
 * KeptMembers and renders each choice through render_stream_choice and render_delta. render_delta
 * joins the texts and renumbers tool calls through the stream's ToolCallNumbering, the only state
 * shared across chunks; one numbering failure fails the whole chunk.
 */
#include "gateway/openai_compat/api/chat_completions/chunk_translation.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/pass_through.h"
#include "gateway/openai_compat/api/chat_completions/reply_translation.h"
#include "gateway/openai_compat/api/chat_completions/tri_value.h"
#include "gateway/types/extras.h"
#include "gateway/types/role.h"
#include "gateway/types/visitor.h"

namespace corvane::openai {
namespace {

using gateway::ContentDelta;
using gateway::GatewayChunk;
using gateway::GatewayChunkChoice;
using gateway::Visitor;

// A tool call chunk becomes a neutral fragment only when it is a function
// call fragment and nothing of it would be lost; anything else travels whole.
ContentDelta fragment_from_openai(ChatCompletionMessageToolCallChunk& chunk) {
  // No function object means the chunk cannot be a function call fragment, so it takes the raw
  // path below.
  ToolCallChunkFunction* function = chunk.function ? &*chunk.function : nullptr;
  // A fragment must carry a name or arguments and have no extra members anywhere. For example, a
  // chunk typed "custom", one with an extra member, or one holding only an id and index is kept
  // raw, so it renders back exactly as it came.
  if (function && (!chunk.type || *chunk.type == "function") && chunk.unknown_fields.empty() &&
      function->unknown_fields.empty() && (function->name || function->arguments)) {
    // The members are moved out only on this path; the raw path below still needs the chunk whole
    // to serialise it.
    return {ContentDelta::ToolCall{.id = std::move(chunk.id),
                                   .call_type = std::move(chunk.type),
                                   .name = std::move(function->name),
                                   .arguments = std::move(function->arguments),
                                   .index = chunk.index}};
  }
  // The raw value keeps the producer's index; render_delta reads it back as a tool call chunk and
  // renumbers it.
  return {ContentDelta::Raw{json::to_value(chunk)}};
}

// `written` is the choice's object in the chunk's snapshot, if it has one.
GatewayChunkChoice choice_from_openai(StreamChoice& wire, const json::Object* written) {
  GatewayChunkChoice choice;

  // choice_level_members is given the snapshot's choice object when there is one; the choice's
  // unknown members follow the named ones.
  json::Object choice_map = choice_level_members(wire, written);
  append_unknown(choice_map, wire.unknown_fields);

  ChatCompletionStreamResponseDelta& delta = wire.delta;
  json::Object delta_map;
  // The neutral role goes on the choice; a word, when role_from_openai returns one, is kept in the
  // delta's map so it can be written back.
  if (delta.role) {
    gateway::OpenAiRole role = gateway::role_from_openai(**delta.role);
    choice.role = role.role;
    if (role.word) delta_map.push_back_new("role", std::move(*role.word));
  }
  // The neutral choice has no refusal, so any present refusal, null included, is kept for
  // rendering.
  if (!delta.refusal.is_absent()) delta_map.push_back_new("refusal", tri_to_value(delta.refusal));
  if (delta.function_call) {
    delta_map.push_back_new("function_call", DeltaFunctionCall::to_value(**delta.function_call));
  }

  // Unlike a whole reply, an empty reasoning text is still a fragment: the
  // stream may be telling that reasoning has begun.
  if (const json::Value* reasoning = delta.unknown_fields.find("reasoning_content");
      reasoning && reasoning->is_string()) {
    // Set in place: moving a whole fragment here trips GCC's uninitialised
    // value warning on the out-of-line kind it does not hold.
    choice.parts.emplace_back().value = ContentDelta::Reasoning{
        .text = reasoning->as_string(), .provenance = std::string(gateway::OPENAI_COMPAT)};
  }
  // A string becomes a text part. An explicit null has no part, so it is kept in the map so
  // render_delta can write null again. An absent content leaves no trace.
  if (delta.content.has_value()) {
    choice.parts.emplace_back().value = ContentDelta::Text{std::move(delta.content.value())};
  } else if (delta.content.is_null()) {
    delta_map.push_back_new("content", nullptr);
  }
  if (delta.tool_calls) {
    // An empty array yields no fragment, so `[]` is kept here; render_delta only takes the kept
    // tool_calls when fragments exist, so the `[]` passes through to the caller.
    if (delta.tool_calls->empty()) delta_map.push_back_new("tool_calls", json::Array{});
    for (ChatCompletionMessageToolCallChunk& call : *delta.tool_calls) {
      choice.parts.push_back(fragment_from_openai(call));
    }
  }
  // This also keeps any reasoning_content already turned into a part above; render_delta then
  // prefers the kept one and does not add the joined text twice.
  append_unknown(delta_map, delta.unknown_fields);

  // The text is kept verbatim beside the parsed kind, so a reason with no known kind still renders
  // with its own word.
  if (wire.finish_reason) {
    choice.finish_reason = gateway::FinishReason{.kind = gateway::parse_finish_reason(*wire.finish_reason),
                                                 .text = std::move(*wire.finish_reason)};
  }
  // Both maps are wrapped as OpenAI extras, so a later rendering for the same dialect can consume
  // them by provider.
  choice.message_extras = gateway::wrap_openai_extras(std::move(delta_map));
  choice.extras = gateway::wrap_openai_extras(std::move(choice_map));
  return choice;
}

// The caller's tool call chunk for a neutral fragment. The producer's type
// word is the caller's, except Anthropic's "tool_use", which is a function.
ChatCompletionMessageToolCallChunk render_tool_call_fragment(const ContentDelta::ToolCall& fragment,
                                                             std::uint32_t caller_index) {
  // The caller's index replaces the producer's, and a function object is always written, even when
  // both name and arguments are absent.
  ChatCompletionMessageToolCallChunk out;
  out.index = caller_index;
  out.id = fragment.id;
  out.function =
      ToolCallChunkFunction{.arguments = fragment.arguments, .name = fragment.name, .unknown_fields = {}};
  // An absent type stays absent; "tool_use" becomes "function", and any other word is kept as it
  // is.
  if (fragment.call_type) out.type = *fragment.call_type == "tool_use" ? "function" : *fragment.call_type;
  return out;
}

// Declared ahead because render_delta is defined after the public functions, in a second unnamed
// namespace.
gateway::Result<ChatCompletionStreamResponseDelta> render_delta(const GatewayChunkChoice& choice,
                                                                KeptMembers kept, std::string_view provider,
                                                                std::uint32_t choice_index,
                                                                gateway::ToolCallNumbering& numbering);

// Consumes the choice's own Extras; the rest of the choice stays.
gateway::Result<StreamChoice> render_stream_choice(GatewayChunkChoice& choice, std::size_t position,
                                                   std::string_view provider,
                                                   gateway::ToolCallNumbering& numbering) {
  // The choice's extras are taken out of it here, so a rendered choice cannot hand them on a
  // second time.
  KeptMembers kept = KeptMembers::consuming(choice.extras, gateway::OPENAI_COMPAT, provider);
  StreamChoice out;
  // A kept index wins; otherwise the position is used. For example, the second choice of a chunk
  // from another dialect has no kept index and gets 1.
  out.index = take_index(kept, "index").value_or(static_cast<std::uint32_t>(position));
  KeptMembers delta_kept = KeptMembers::consuming(choice.message_extras, gateway::OPENAI_COMPAT, provider);
  // The rendered index, not the position, keys the numbering, so tool calls are counted per index
  // the caller sees.
  auto delta = render_delta(choice, std::move(delta_kept), provider, out.index, numbering);
  if (!delta) return std::unexpected(std::move(delta.error()));
  out.delta = std::move(*delta);
  if (choice.finish_reason) {
    // A reason with no parsed kind renders as Other together with its kept text.
    out.finish_reason = finish_reason_openai_text(
        choice.finish_reason->kind.value_or(gateway::FinishKind::Other), choice.finish_reason->text);
  }
  // An absent kept member gives absent logprobs.
  out.logprobs = ChoiceLogprobs::from_taken(kept.take_value("logprobs"));
  settle_named_members(kept, out);
  // Whatever settle_named_members leaves in kept becomes the choice's unknown fields.
  out.unknown_fields = kept.rest();
  return out;
}

}  // namespace

GatewayChunk gateway_chunk_from_openai(CreateChatCompletionStreamResponse chunk, gateway::KeepSnapshot keep) {
  GatewayChunk out;
  // The snapshot is taken before anything is moved out of the chunk, so it holds the wire chunk
  // whole.
  if (keep == gateway::KeepSnapshot::Yes) {
    out.snapshot =
        gateway::WireSnapshot{.json = json::to_value(chunk), .dialect = gateway::Dialect::OpenAiCompat};
  }

  // Without a snapshot `written` is null, and the helpers below read the members from the record
  // itself.
  const json::Object* written = out.snapshot ? out.snapshot->json.if_object() : nullptr;
  const json::Value* written_choices = written_member(written, chunk.unknown_fields, "choices");
  json::Object chunk_map = reply_level_members(chunk, written);
  // The neutral usage can only hold a value, so an explicit null is kept among the chunk's members
  // to be rendered back.
  if (chunk.usage.is_null()) chunk_map.push_back_new("usage", nullptr);
  append_unknown(chunk_map, chunk.unknown_fields);
  if (chunk.usage.has_value()) out.usage = gateway_usage_from_openai(std::move(chunk.usage.value()));

  out.choices.reserve(chunk.choices.size());
  // Choice i is matched with element i of the written choices, so each choice reads its own
  // snapshot object.
  for (std::size_t i = 0; i < chunk.choices.size(); ++i) {
    out.choices.push_back(choice_from_openai(*chunk.choices[i], written_element(written_choices, i)));
    // The wire choice is freed as the neutral chunk grows.
    [[maybe_unused]] const gateway::Box<StreamChoice> translated = std::move(chunk.choices[i]);
  }
  out.created = chunk.created;
  out.id = std::move(chunk.id);
  out.model = std::move(chunk.model);
  out.extras = gateway::wrap_openai_extras(std::move(chunk_map));
  return out;
}

gateway::Result<CreateChatCompletionStreamResponse> render_openai_chunk(GatewayChunk chunk,
                                                                        std::string_view provider,
                                                                        gateway::ToolCallNumbering& numbering,
                                                                        std::uint64_t fallback_created) {
  // The chunk is taken by value, so its extras are consumed rather than copied out.
  KeptMembers kept = KeptMembers::consuming(chunk.extras, gateway::OPENAI_COMPAT, provider);
  CreateChatCompletionStreamResponse out;
  // A producer's own object word is kept; otherwise the standard chunk word is used.
  out.object = take_string(kept, "object").value_or("chat.completion.chunk");
  // A kept null usage (a provider that says "no usage here") comes back as
  // null; a neutral usage always wins.
  const json::Value* kept_usage = kept.take("usage");
  // usage was taken from kept before this branch, so a kept usage never also reaches the unknown
  // fields when a neutral usage wins.
  if (chunk.usage) {
    out.usage = render_openai_usage(*chunk.usage, provider);
  } else if (kept_usage && kept_usage->is_null()) {
    out.usage.set_null();
  }
  out.id = chunk.id;
  out.choices.reserve(chunk.choices.size());
  // On the first choice that fails, the partly built chunk is dropped and the error returned,
  // which ends the stream.
  for (std::size_t p = 0; p < chunk.choices.size(); ++p) {
    auto choice = render_stream_choice(chunk.choices[p], p, provider, numbering);
    if (!choice) return std::unexpected(std::move(choice.error()));
    out.choices.push_back(std::move(*choice));
    chunk.choices[p] = GatewayChunkChoice();  // freed as the rendered chunk grows
  }
  // A neutral chunk without a creation time gets the stream's opening time, so every such chunk of
  // one stream carries the same value.
  out.created = chunk.created.value_or(fallback_created);
  out.model = chunk.model;
  // Members that only a chat-completions producer supplies are restored from kept; when missing
  // they stay unset.
  out.moderation = take_nullable_written<ChatCompletionModeration>(kept, "moderation");
  out.service_tier = take_nullable_string(kept, "service_tier");
  out.system_fingerprint = take_string(kept, "system_fingerprint");
  settle_named_members(kept, out);
  out.unknown_fields = kept.rest();
  return out;
}

// The choice is const here, so its message extras are read through openai_kept instead of being
// consumed.
gateway::Result<ChatCompletionStreamResponseDelta> render_openai_delta(
    const GatewayChunkChoice& choice, std::string_view provider, std::uint32_t choice_index,
    gateway::ToolCallNumbering& numbering) {
  return render_delta(choice, openai_kept(choice.message_extras, provider), provider, choice_index,
                      numbering);
}

namespace {

// The delta of `choice` over its kept members, which a rendering that owns
// the choice may consume; fails when its tool calls take the stream's
// numbering past its limit.
gateway::Result<ChatCompletionStreamResponseDelta> render_delta(const GatewayChunkChoice& choice,
                                                                KeptMembers kept, std::string_view provider,
                                                                std::uint32_t choice_index,
                                                                gateway::ToolCallNumbering& numbering) {
  ChatCompletionStreamResponseDelta out;
  // A kept role word wins over the neutral role, which is written only when no word was kept.
  out.role = take_string(kept, "role");
  if (!out.role && choice.role) out.role = std::string(gateway::role_word(*choice.role));

  // Every text fragment of the chunk is content, in order; reasoning texts
  // are pieces of one text as well, so neither is separated.
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::vector<ChatCompletionMessageToolCallChunk> tool_calls;
  // The first fragment creates the string, so a lone empty text still gives content "" rather than
  // absent content.
  const auto append = [](std::optional<std::string>& joined, std::string_view text) {
    if (joined) {
      *joined += text;
    } else {
      joined.emplace(text);
    }
  };
  // Set by each tool call fragment; any other fragment leaves it as the last one set it.
  bool numbered = true;
  for (const ContentDelta& fragment : choice.parts) {
    std::visit(Visitor{
                   [&](const ContentDelta::Text& f) { append(content, f.text); },
                   [&](const ContentDelta::Reasoning& f) { append(reasoning, f.text); },
                   [&](const ContentDelta::ToolCall& f) {
                     // Maps the producer's index within this choice to the caller's next number;
                     // it gives nothing once the stream's limit is passed.
                     const std::optional<std::uint32_t> index =
                         numbering.caller_index(choice_index, f.index);
                     numbered = index.has_value();
                     if (numbered) tool_calls.push_back(render_tool_call_fragment(f, *index));
                   },
                   [&](const ContentDelta::Raw& f) {
                     // Only a raw fragment that is a tool call chunk has a place in a delta.
                     auto call = json::from_value<ChatCompletionMessageToolCallChunk>(f.value);
                     // A raw value that does not read as a tool call chunk has no place in a delta
                     // and is dropped.
                     if (!call) return;
                     const std::optional<std::uint32_t> index =
                         numbering.caller_index(choice_index, call->index);
                     numbered = index.has_value();
                     if (!numbered) return;
                     call->index = *index;
                     tool_calls.push_back(std::move(*call));
                   },
               },
               fragment.value);
    // The first fragment past the limit fails the whole delta; fragments after it are not
    // rendered.
    if (!numbered) return std::unexpected(gateway::too_many_tool_calls(provider));
  }

  // Taken before the branch so a kept content never also lands in the unknown fields. Joined text
  // wins, and a kept null is written only when no text fragment exists.
  const json::Value* kept_content = kept.take("content");
  if (content) {
    out.content = std::move(*content);
  } else if (kept_content && kept_content->is_null()) {
    out.content.set_null();
  }
  // Fragment tool calls replace a kept `tool_calls`. When there are none, a kept `[]` is left in
  // kept and passes through with the rest.
  if (!tool_calls.empty()) {
    kept.take("tool_calls");
    out.tool_calls = std::move(tool_calls);
  }
  // A kept reasoning_content, from a chunk read in this dialect, already holds the same text; the
  // joined reasoning is added only when none was kept, as for a chunk from another dialect.
  if (reasoning && !kept.contains("reasoning_content"))
    kept.push_back("reasoning_content", std::move(*reasoning));
  out.function_call = take_as<DeltaFunctionCall>(kept, "function_call");
  out.refusal = take_nullable_string(kept, "refusal");
  settle_named_members(kept, out);
  out.unknown_fields = kept.rest();
  return out;
}

}  // namespace

}  // namespace corvane::openai
