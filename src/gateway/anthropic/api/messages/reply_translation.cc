/*
 * Converts a decoded Messages reply into the gateway's neutral reply. message_to_response drives
 * the path. It can snapshot the whole message, moves named fields into one neutral choice, turns
 * content blocks into parts through content_blocks_to_parts and part_of, and turns usage through
 * usage_to_neutral. Members with no neutral field are gathered into objects and wrapped as
 * Anthropic extras at the reply, message and usage levels. A block whose media source has no
 * neutral form falls back to a raw part holding that block's own JSON.
 */
#include "gateway/anthropic/api/messages/reply_translation.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "gateway/anthropic/api/messages/request_translation.h"
#include "gateway/pass_through.h"
#include "gateway/types/extras.h"
#include "gateway/types/visitor.h"
#include "json/writer.h"

namespace corvane::anthropic {
namespace {

using gateway::ContentPart;
using gateway::Visitor;

// When no cache_control value is held, there is no hint; a held one passes only its ttl across.
std::optional<gateway::CacheHint> cache_hint_of(const json::Tri<CacheControl>& cache_control) {
  if (!cache_control.has_value()) return std::nullopt;
  return gateway::CacheHint{.ttl = cache_control.value().ttl};
}

// Every reasoning part is tagged with the Anthropic provenance and given no id.
ContentPart reasoning_part(gateway::ReasoningDetail detail) {
  return {ContentPart::Reasoning{
      .detail = std::move(detail), .provenance = std::string(gateway::ANTHROPIC), .id = std::nullopt}};
}

ContentPart part_of(const ContentBlock& block) {
  // Built lazily, so the block is written back to JSON only when its source has no neutral form;
  // the raw part then keeps the block as read.
  const auto raw = [&block] { return ContentPart{ContentPart::Raw{content_block_to_value(block)}}; };
  return std::visit(
      Visitor{
          [](const TextBlock& b) -> ContentPart {
            return {ContentPart::Text{.text = b.text, .cache = cache_hint_of(b.cache_control)}};
          },
          [&](const ImageBlock& b) -> ContentPart {
            // A plain-text or unknown source has no neutral form, so the image is kept as a raw
            // part rather than dropped.
            std::optional<gateway::MediaSource> source = source_to_neutral(b.source);
            if (!source) return raw();
            return {ContentPart::Image{
                .source = std::move(*source), .detail = std::nullopt, .cache = cache_hint_of(b.cache_control)}};
          },
          [&](const DocumentBlock& b) -> ContentPart {
            std::optional<gateway::MediaSource> source = source_to_neutral(b.source);
            if (!source) return raw();
            std::optional<std::string> title;
            // Only a held title is copied; a null or absent one leaves the title empty.
            if (b.title.has_value()) title = b.title.value();
            return {ContentPart::Document{
                .source = std::move(*source), .title = std::move(title), .cache = cache_hint_of(b.cache_control)}};
          },
          [](const ToolUseBlock& b) -> ContentPart {
            // The input object is serialised to a JSON string, because the neutral call arguments
            // are text.
            return {ContentPart::ToolCall{.id = b.id, .name = b.name, .arguments = json::to_string(b.input)}};
          },
          [](const ToolResultBlock& b) -> ContentPart {
            std::vector<ContentPart> content;
            // Missing content gives an empty result. A string becomes one uncached text part. A
            // block list recurses through content_blocks_to_parts, so nested tool results convert
            // at any depth.
            if (b.content) {
              std::visit(Visitor{
                             [&](const std::string& text) {
                               content.push_back({ContentPart::Text{.text = text, .cache = std::nullopt}});
                             },
                             [&](const std::vector<ContentBlock>& blocks) { content = content_blocks_to_parts(blocks); },
                         },
                         b.content->as_variant());
            }
            // An absent is_error reads as false.
            return {ContentPart::ToolResult{
                .call_id = b.tool_use_id, .content = std::move(content), .is_error = b.is_error.value_or(false)}};
          },
          [](const ThinkingBlock& b) -> ContentPart {
            // The signature travels with the text so the thinking block can be rendered back in
            // this dialect.
            return reasoning_part({gateway::ReasoningDetail::Text{.text = b.thinking, .signature = b.signature}});
          },
          [](const RedactedThinkingBlock& b) -> ContentPart {
            return reasoning_part({gateway::ReasoningDetail::Encrypted{.data = b.data}});
          },
          [](const json::Value& v) -> ContentPart { return {ContentPart::Raw{v}}; },
      },
      block.as_variant());
}

// True only for a held count, not for one that is null or absent.
bool is_number(const json::Tri<std::uint32_t>& count) { return count.has_value(); }
// Null and absent both count as zero. The result is widened to 64 bits, so the sum of two 32-bit
// counts cannot overflow.
std::uint64_t count_or_zero(const json::Tri<std::uint32_t>& count) { return count.has_value() ? count.value() : 0; }

}  // namespace

// Example: "end_turn" and "stop_sequence" give Stop, "max_tokens" gives Length, and "pause" gives
// Other.
gateway::FinishKind finish_reason_from_stop_reason(std::optional<std::string_view> stop_reason) {
  using gateway::FinishKind;
  if (!stop_reason) return FinishKind::Other;
  if (*stop_reason == "end_turn" || *stop_reason == "stop_sequence") return FinishKind::Stop;
  if (*stop_reason == "max_tokens" || *stop_reason == "model_context_window_exceeded") return FinishKind::Length;
  if (*stop_reason == "tool_use") return FinishKind::ToolCalls;
  if (*stop_reason == "refusal") return FinishKind::ContentFilter;
  return FinishKind::Other;
}

// Base64, URL and file sources map one to one; any other kind gives nothing, which part_of turns
// into a raw part.
std::optional<gateway::MediaSource> source_to_neutral(const Source& source) {
  using gateway::MediaSource;
  return std::visit(Visitor{
                        [](const Base64Source& s) -> std::optional<MediaSource> {
                          return MediaSource{MediaSource::Base64{.media_type = s.media_type, .data = s.data}};
                        },
                        [](const UrlSource& s) -> std::optional<MediaSource> {
                          return MediaSource{MediaSource::Url{s.url}};
                        },
                        [](const FileSource& s) -> std::optional<MediaSource> {
                          return MediaSource{MediaSource::ProviderFile{s.file_id}};
                        },
                        [](const auto&) -> std::optional<MediaSource> { return std::nullopt; },
                    },
                    source.as_variant());
}

std::vector<ContentPart> content_blocks_to_parts(const std::vector<ContentBlock>& blocks) {
  std::vector<ContentPart> parts;
  parts.reserve(blocks.size());
  for (const ContentBlock& block : blocks) parts.push_back(part_of(block));
  return parts;
}

// Example: input 100, cache write 20, cache read 30 and output 50 give prompt 150, completion 50,
// total 200, cached 30 and cache write 20. The extras keep input_tokens 100, because prompt no
// longer equals it.
gateway::GatewayUsage usage_to_neutral(Usage usage) {
  const json::Tri<std::uint32_t>& written = usage.cache_creation_input_tokens;
  const json::Tri<std::uint32_t>& read = usage.cache_read_input_tokens;

  json::Object map;
  // The neutral fields cannot hold a null count, so a null is remembered as null in the extras and
  // can be written back.
  if (written.is_null()) map.push_back_new("cache_creation_input_tokens", nullptr);
  if (read.is_null()) map.push_back_new("cache_read_input_tokens", nullptr);
  std::optional<std::uint64_t> reasoning;
  // A null details member is kept as null. A held one goes to the extras whole, after a numeric
  // thinking_tokens has been taken out as the reasoning count.
  if (usage.output_tokens_details.is_null()) {
    map.push_back_new("output_tokens_details", nullptr);
  } else if (usage.output_tokens_details.has_value()) {
    json::Value details = output_tokens_details_to_value(usage.output_tokens_details.value());
    json::Object& object = details.as_object();
    if (const json::Value* thinking = object.find("thinking_tokens"); thinking && thinking->is_number()) {
      reasoning = gateway::take_count(object, "thinking_tokens");
    }
    map.insert("output_tokens_details", std::move(details));
  }
  gateway::append_unknown(map, usage.unknown_fields);
  const std::uint64_t cached = count_or_zero(written) + count_or_zero(read);
  // With no cached tokens, prompt_tokens equals input_tokens, so the raw count is kept only when
  // they differ.
  if (cached != 0) map.insert("input_tokens", usage.input_tokens);

  gateway::GatewayUsage out;
  out.prompt_tokens = std::uint64_t{usage.input_tokens} + cached;
  out.completion_tokens = usage.output_tokens;
  // The total is built on the prompt count, so cached tokens are included.
  out.total_tokens = *out.prompt_tokens + usage.output_tokens;
  out.reasoning_tokens = reasoning;
  if (is_number(read)) out.cached_tokens = read.value();
  if (is_number(written)) out.cache_write_tokens = written.value();
  out.extras = wrap_anthropic_extras(std::move(map));
  return out;
}

// The snapshot is taken first, while the message is still whole; later steps move its fields out.
gateway::GatewayResponse message_to_response(Message message, gateway::KeepSnapshot keep) {
  gateway::GatewayResponse out;
  if (keep == gateway::KeepSnapshot::Yes) {
    out.snapshot =
        gateway::WireSnapshot{.json = message_to_value(message), .dialect = gateway::Dialect::Anthropic};
  }

  json::Object reply_map;
  reply_map.push_back_new("type", std::move(message.type));
  // stop_sequence is always written, and is null when absent, so the reply extras show it either
  // way.
  reply_map.push_back_new("stop_sequence", message.stop_sequence ? json::Value(std::move(*message.stop_sequence))
                                                                 : json::Value());
  gateway::append_unknown(reply_map, message.unknown_fields);

  gateway::GatewayChoice choice;
  json::Object message_map;
  // Any role but "assistant" becomes User. A role other than "user" is also kept as a string in
  // the message extras, so it is not lost.
  if (message.role == "assistant") {
    choice.role = gateway::Role::Assistant;
  } else {
    choice.role = gateway::Role::User;
    if (message.role != "user") message_map.push_back_new("role", std::move(message.role));
  }
  choice.parts = content_blocks_to_parts(message.content);
  // The blocks as they are written, for a rendering in this dialect, copied
  // from the snapshot. A reply that is only rendered for the caller never
  // reads them, and for many small blocks they would be the largest form of
  // the reply.
  if (out.snapshot) {
    // A snapshot with no content member gives an empty array.
    const json::Value* written = out.snapshot->json.as_object().find("content");
    message_map.push_back_new("content", written ? *written : json::Value(json::Array()));
  }
  // Frees the blocks' storage now: the parts, and the snapshot if one was kept, already hold what
  // is needed.
  std::vector<ContentBlock>().swap(message.content);
  choice.message_extras = wrap_anthropic_extras(std::move(message_map));
  // The text keeps the raw stop_reason, or is empty when there is none.
  choice.finish_reason = gateway::FinishReason{
      .kind = finish_reason_from_stop_reason(message.stop_reason),
      .text = message.stop_reason ? std::move(*message.stop_reason) : std::string()};

  out.id = std::move(message.id);
  out.model = std::move(message.model);
  out.choices.push_back(std::move(choice));
  out.usage = usage_to_neutral(std::move(message.usage));
  out.extras = wrap_anthropic_extras(std::move(reply_map));
  return out;
}

}  // namespace corvane::anthropic
