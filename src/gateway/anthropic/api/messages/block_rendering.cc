/*
 * Turns neutral content parts, media sources, tool specs and cache hints into their Anthropic
 * Messages forms. render_part dispatches on the part's kind with a Visitor, and recurses with
 * tool_result_content through tool results, one depth level per nesting. A part either becomes one
 * block, becomes nothing (reasoning from another provenance, or a summary), or is refused with an
 * Error. The first refusal anywhere ends the whole render, and any blocks already built are
 * discarded.
 */
#include "gateway/anthropic/api/messages/block_rendering.h"

#include <string>
#include <utility>
#include <variant>

#include "gateway/types/extras.h"
#include "gateway/types/visitor.h"
#include "json/reader.h"
#include "json/writer.h"
#include "text/white_space.h"

namespace corvane::anthropic {
namespace {

using gateway::ContentPart;
using gateway::Error;
using gateway::MediaSource;
using gateway::Result;
using gateway::Visitor;
using Block = std::optional<ContentBlock>;

// The NotImplemented texts for the two refusals that have no Anthropic form at all, as opposed to
// input the caller could correct.
constexpr gateway::StaticText kAudio = "an audio block on the anthropic renderer";
constexpr gateway::StaticText kToolWithoutSchema = "a tool with no arguments schema on the anthropic renderer";

// A missing hint gives the default-constructed Tri rather than Tri::null(), so the block carries
// no cache marker instead of an explicit null.
json::Tri<CacheControl> cache_control_of(const std::optional<gateway::CacheHint>& hint) {
  if (!hint) return {};
  return render_cache_control(*hint);
}

// Declared ahead because tool_result_content and render_part call each other to render nested tool
// results.
Result<Block> render_part(const ContentPart& part, int depth);

// A single uncached text collapses to the plain string form. Everything else becomes a block
// array, including a cached single text, several parts, or no parts at all (an empty array).
// Nested parts that render to nothing are dropped from the array.
Result<ToolResultContent> tool_result_content(const ContentPart::ToolResult& result, int depth) {
  if (result.content.size() == 1) {
    if (const auto* text = std::get_if<ContentPart::Text>(&result.content.front().value); text && !text->cache) {
      return ToolResultContent(text->text);
    }
  }
  std::vector<ContentBlock> blocks;
  blocks.reserve(result.content.size());
  for (const ContentPart& nested : result.content) {
    // The nested part is one level deeper. A text inside a tool result that is itself inside a
    // tool result at depth 1 is rendered at depth 3.
    Result<Block> block = render_part(nested, depth + 1);
    // One refused nested part refuses the whole tool result, and through it the enclosing part.
    if (!block) return std::unexpected(std::move(block.error()));
    if (*block) blocks.push_back(std::move(**block));
  }
  return ToolResultContent(std::move(blocks));
}

Result<Block> render_reasoning(const ContentPart::Reasoning& part) {
  // Reasoning from another provenance is left out rather than refused, so a conversation carried
  // across providers still renders.
  if (part.provenance != gateway::ANTHROPIC) return Block{};
  return std::visit(Visitor{
                        [](const gateway::ReasoningDetail::Text& d) -> Result<Block> {
                          // Visible reasoning keeps its signature. Encrypted reasoning becomes a
                          // redacted block, and a summary has no block form, so it is dropped.
                          return Block{ContentBlock(ThinkingBlock{
                              .thinking = d.text, .signature = d.signature, .unknown_fields = {}})};
                        },
                        [](const gateway::ReasoningDetail::Encrypted& d) -> Result<Block> {
                          return Block{ContentBlock(RedactedThinkingBlock{.data = d.data, .unknown_fields = {}})};
                        },
                        [](const gateway::ReasoningDetail::Summary&) -> Result<Block> { return Block{}; },
                    },
                    part.detail.value);
}

// Names the raw block by its string "type" member when it has one, else by its whole JSON text.
// For example, {"type":"x"} gives "a 'x' content block has no Anthropic form…".
Error raw_refused(const json::Value& raw) {
  std::string kind;
  const json::Object* object = raw.if_object();
  const json::Value* type = object ? object->find("type") : nullptr;
  if (type && type->is_string()) {
    kind = type->as_string();
  } else {
    kind = json::to_string(raw);
  }
  return Error::InvalidInput{"a '" + kind +
                             "' content block has no Anthropic form: it came from another protocol and Anthropic "
                             "would reject it"};
}

Result<Block> render_part(const ContentPart& part, int depth) {
  // Checked before the dispatch, so any kind of part is refused once it sits past kMaxPartDepth.
  // With the limit at 127, the first refused level is 128.
  if (depth > kMaxPartDepth) return std::unexpected(too_deep());
  return std::visit(
      Visitor{
          [](const ContentPart::Text& p) -> Result<Block> {
            return Block{ContentBlock(
                TextBlock{.text = p.text, .cache_control = cache_control_of(p.cache), .unknown_fields = {}})};
          },
          [](const ContentPart::Image& p) -> Result<Block> {
            Result<Source> source = render_source(p.source);
            if (!source) return std::unexpected(std::move(source.error()));
            return Block{ContentBlock(ImageBlock{
                .source = std::move(*source), .cache_control = cache_control_of(p.cache), .unknown_fields = {}})};
          },
          [](const ContentPart::Document& p) -> Result<Block> {
            Result<Source> source = render_source(p.source);
            if (!source) return std::unexpected(std::move(source.error()));
            DocumentBlock block{.source = std::move(*source),
                                .title = {},
                                .cache_control = cache_control_of(p.cache),
                                .unknown_fields = {}};
            // An absent title leaves the member absent, so it is omitted rather than written as
            // null.
            if (p.title) block.title = *p.title;
            return Block{ContentBlock(std::move(block))};
          },
          [](const ContentPart::Audio&) -> Result<Block> { return std::unexpected(audio_refused()); },
          [](const ContentPart::ToolCall& p) -> Result<Block> {
            // The arguments text must become a JSON object first. Any failure refuses the part.
            Result<json::Value> input = tool_call_input(p);
            if (!input) return std::unexpected(std::move(input.error()));
            return Block{ContentBlock(ToolUseBlock{
                .id = p.id, .name = p.name, .input = std::move(*input), .cache_control = {}, .unknown_fields = {}})};
          },
          [depth](const ContentPart::ToolResult& p) -> Result<Block> {
            Result<ToolResultContent> content = tool_result_content(p, depth);
            if (!content) return std::unexpected(std::move(content.error()));
            ToolResultBlock block{.tool_use_id = p.call_id,
                                  .content = std::move(*content),
                                  .is_error = {},
                                  .cache_control = {},
                                  .unknown_fields = {}};
            // Only a true flag is written. A false one leaves is_error absent instead of sending
            // false.
            if (p.is_error) block.is_error = true;
            return Block{ContentBlock(std::move(block))};
          },
          [](const ContentPart::Reasoning& p) -> Result<Block> { return render_reasoning(p); },
          [](const ContentPart::Raw& p) -> Result<Block> { return std::unexpected(raw_refused(p.value)); },
      },
      part.value);
}

// Quotes the call's id, its name and the raw arguments text, so the caller can find the bad call.
Error bad_arguments(const ContentPart::ToolCall& call, std::string_view what) {
  return Error::InvalidInput{"tool call '" + call.id + "' to '" + call.name + "' has arguments that are " +
                             std::string(what) + ", which Anthropic requires: " + call.arguments};
}

}  // namespace

Error too_deep() {
  return Error::InvalidInput{"content nested more than " + std::to_string(kMaxPartDepth) +
                             " levels deep through tool results has no Anthropic form"};
}

Error audio_refused() { return Error::NotImplemented{kAudio}; }

// The outermost part counts as the first level of depth.
Result<std::optional<ContentBlock>> render_content_blocks(const ContentPart& part) { return render_part(part, 1); }

Result<Source> render_source(const MediaSource& source) {
  return std::visit(
      Visitor{
          [](const MediaSource::Url& s) -> Result<Source> {
            return Source(UrlSource{.url = s.url, .unknown_fields = {}});
          },
          [](const MediaSource::Base64& s) -> Result<Source> {
            return Source(Base64Source{.media_type = s.media_type, .data = s.data, .unknown_fields = {}});
          },
          [](const MediaSource::ProviderFile& s) -> Result<Source> {
            // File ids from another provider's files API cannot be passed through, so they are
            // refused instead of being sent as an unresolvable reference.
            return std::unexpected(Error::InvalidInput{
                "file reference '" + s.id +
                "' was issued by another provider's files API, which Anthropic cannot resolve"});
          },
      },
      source.value);
}

Result<std::vector<Tool>> render_tools(const std::vector<gateway::ToolSpec>& tools) {
  std::vector<Tool> out;
  out.reserve(tools.size());
  for (const gateway::ToolSpec& spec : tools) {
    // A spec with null parameters refuses the whole list, even when other tools are valid.
    if (spec.parameters.is_null()) return std::unexpected(Error::NotImplemented{kToolWithoutSchema});
    out.emplace_back(CustomTool{.name = spec.name,
                                .description = spec.description,
                                .input_schema = spec.parameters,
                                .strict = spec.strict,
                                .cache_control = cache_control_of(spec.cache),
                                .unknown_fields = {}});
  }
  return out;
}

CacheControl render_cache_control(const gateway::CacheHint& hint) {
  // The type is always "ephemeral". The hint's ttl passes through unchanged, absent included.
  return {.type = "ephemeral", .ttl = hint.ttl, .unknown_fields = {}};
}

Result<json::Value> tool_call_input(const ContentPart::ToolCall& call) {
  // Empty or white-space-only arguments, such as "  ", mean no arguments and give {}.
  if (text::trim_white_space(call.arguments).empty()) return json::Value(json::Object());
  std::expected<json::Value, json::Error> read = json::parse(call.arguments);
  if (!read) return std::unexpected(bad_arguments(call, "not JSON"));
  // Parsable text that is not an object is refused too. For example, "[1]" or "3" gives "valid
  // JSON but not an object".
  if (!read->is_object()) return std::unexpected(bad_arguments(call, "valid JSON but not an object"));
  return std::move(*read);
}

}  // namespace corvane::anthropic
