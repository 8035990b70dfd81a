// Neutral content parts, media sources, tools and cache hints in their
// Messages form, for the request renderer.
//
// A part becomes at most one block; a part with no Anthropic form is either
// left out (reasoning from another dialect, a reasoning summary) or refused,
// never sent in a shape Anthropic would reject or misread.
#pragma once

#include <optional>
#include <vector>

#include "gateway/anthropic/api/messages/cache_control.h"
#include "gateway/anthropic/api/messages/content_block.h"
#include "gateway/anthropic/api/messages/source.h"
#include "gateway/anthropic/api/messages/tool.h"
#include "gateway/types/content.h"
#include "gateway/types/error.h"
#include "gateway/types/request.h"

namespace corvane::anthropic {

// How deep tool results may nest, the outermost part counting as the first
// level: deep enough for any conversation, shallow enough for the stack.
inline constexpr int kMaxPartDepth = 127;

// One block, nothing (the part is left out), or the refusal. Audio has no
// Messages form and is refused; tool results are rendered with their content
// to kMaxPartDepth levels.
[[nodiscard]] gateway::Result<std::optional<ContentBlock>> render_content_blocks(const gateway::ContentPart& part);

// The refusal of content nested deeper than kMaxPartDepth.
[[nodiscard]] gateway::Error too_deep();

// The refusal of an audio part.
[[nodiscard]] gateway::Error audio_refused();

[[nodiscard]] gateway::Result<Source> render_source(const gateway::MediaSource& source);

// One tool per spec, in order; the first refusal ends the list.
[[nodiscard]] gateway::Result<std::vector<Tool>> render_tools(const std::vector<gateway::ToolSpec>& tools);

[[nodiscard]] CacheControl render_cache_control(const gateway::CacheHint& hint);

// A tool call's arguments as the object Anthropic requires: empty (or white
// space in the Unicode sense) gives {}; otherwise one JSON object with at most
// JSON white space around it, else Error::InvalidInput.
[[nodiscard]] gateway::Result<json::Value> tool_call_input(const gateway::ContentPart::ToolCall& call);

}  // namespace corvane::anthropic
