// Content blocks: the pieces of a request turn, of the system prompt, of a
// reply, of a tool result, and the block a stream's content_block_start opens.
//
// A block is read by the type dispatch (json/tagged.h) over seven tags; a
// block of any other kind is kept whole as `Raw`. Blocks in JSON text are read
// whole into a value first, so a member repeated inside a block keeps its
// first place and its last value and never fails the block.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gateway/anthropic/api/messages/cache_control.h"
#include "gateway/anthropic/api/messages/source.h"
#include "gateway/types/box.h"
#include "json/error.h"
#include "json/record.h"
#include "json/tagged.h"

namespace corvane::anthropic {

struct ContentBlock;

// A tool result's content: a text, or blocks (which may hold further tool
// results, to any depth).
using ToolResultContent = json::Union<"ToolResultContent", std::string, std::vector<ContentBlock>>;

struct TextBlock {
  std::string text;
  json::Tri<CacheControl> cache_control;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "TextBlock";
  static constexpr auto record_fields() {
    return std::tuple{json::required("text", &TextBlock::text),
                      json::three_state("cache_control", &TextBlock::cache_control)};
  }
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

struct ImageBlock {
  Source source;
  json::Tri<CacheControl> cache_control;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ImageBlock";
  static constexpr auto record_fields() {
    return std::tuple{json::required("source", &ImageBlock::source),
                      json::three_state("cache_control", &ImageBlock::cache_control)};
  }
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};

struct DocumentBlock {
  Source source;
  json::Tri<std::string> title;
  json::Tri<CacheControl> cache_control;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "DocumentBlock";
  static constexpr auto record_fields() {
    return std::tuple{json::required("source", &DocumentBlock::source),
                      json::three_state("title", &DocumentBlock::title),
                      json::three_state("cache_control", &DocumentBlock::cache_control)};
  }
  friend bool operator==(const DocumentBlock&, const DocumentBlock&) = default;
};

struct ToolUseBlock {
  std::string id;
  std::string name;
  json::Value input;  // any value, null included; not required to be an object
  json::Tri<CacheControl> cache_control;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ToolUseBlock";
  static constexpr auto record_fields() {
    return std::tuple{json::required("id", &ToolUseBlock::id), json::required("name", &ToolUseBlock::name),
                      json::required("input", &ToolUseBlock::input),
                      json::three_state("cache_control", &ToolUseBlock::cache_control)};
  }
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};

struct ToolResultBlock {
  std::string tool_use_id;
  std::optional<ToolResultContent> content;
  std::optional<bool> is_error;
  json::Tri<CacheControl> cache_control;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ToolResultBlock";
  static constexpr auto record_fields() {
    return std::tuple{json::required("tool_use_id", &ToolResultBlock::tool_use_id),
                      json::optional("content", &ToolResultBlock::content),
                      json::optional("is_error", &ToolResultBlock::is_error),
                      json::three_state("cache_control", &ToolResultBlock::cache_control)};
  }
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};

// Thinking blocks carry no `cache_control`: one that arrives is an unknown member.
struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ThinkingBlock";
  static constexpr auto record_fields() {
    return std::tuple{json::required("thinking", &ThinkingBlock::thinking),
                      json::optional("signature", &ThinkingBlock::signature)};
  }
  friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};

struct RedactedThinkingBlock {
  std::string data;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "RedactedThinkingBlock";
  static constexpr auto record_fields() {
    return std::tuple{json::required("data", &RedactedThinkingBlock::data)};
  }
  friend bool operator==(const RedactedThinkingBlock&, const RedactedThinkingBlock&) = default;
};

// The large kinds are held out of line, so that a reply of many small text
// blocks costs little more per block than a text block.
struct ContentBlock : json::Tagged<TextBlock, gateway::Box<ImageBlock>, gateway::Box<DocumentBlock>,
                                   gateway::Box<ToolUseBlock>, gateway::Box<ToolResultBlock>,
                                   gateway::Box<ThinkingBlock>, RedactedThinkingBlock> {
  using Tagged::Tagged;
  using Tagged::operator=;
  enum Variant : std::size_t { Text, Image, Document, ToolUse, ToolResult, Thinking, RedactedThinking, Raw };
  static constexpr std::array<std::string_view, Raw> tags = {
      "text", "image", "document", "tool_use", "tool_result", "thinking", "redacted_thinking"};
  // A message's blocks and a tool result's alike.
  static constexpr std::string_view listed_as = "content";
};

// Reading: one block, or an array of blocks (the first element that fails
// ends the read with its fault).
[[nodiscard]] std::expected<ContentBlock, json::Error> content_block_from_value(const json::Value& value);
[[nodiscard]] std::expected<std::vector<ContentBlock>, json::Error> content_blocks_from_value(
    const json::Value& value);

// Writing: compact text appended to `out`, or a value. Never fails.
void serialize_content_blocks(const std::vector<ContentBlock>& blocks, std::string& out);
void serialize_content_block(const ContentBlock& block, std::string& out);
[[nodiscard]] json::Value content_block_to_value(const ContentBlock& block);
// The same, taking the block apart rather than copying what it holds.
[[nodiscard]] json::Value content_block_to_value(ContentBlock&& block);

}  // namespace corvane::anthropic
