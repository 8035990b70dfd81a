// One chunk of a provider's chat-completions stream to a neutral chunk, and a
// neutral chunk (from either dialect) to the caller's chat.completion.chunk.
//
// The twin of reply_translation.h for streams: the same pass-through rule at
// every level (chunk, choice, delta, usage). What outlives one chunk is the
// stream's ToolCallNumbering, through which the caller's tool calls are
// numbered 0, 1, 2, ... within each choice however the producer numbers them.
#pragma once

#include <cstdint>
#include <string_view>

#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/types/error.h"
#include "gateway/types/response.h"
#include "gateway/types/tool_call_numbering.h"

namespace corvane::openai {

// Never fails; keeps no state from one chunk to the next. Without a snapshot,
// the members kept whole are written from the record: the same values.
[[nodiscard]] gateway::GatewayChunk gateway_chunk_from_openai(
    CreateChatCompletionStreamResponse chunk, gateway::KeepSnapshot keep = gateway::KeepSnapshot::Yes);

// The caller's chunk from a chunk of the stream served by `provider`.
// `numbering` belongs to the open stream and is passed for each of its chunks,
// one at a time. `fallback_created` (Unix seconds at which the stream opened,
// the same for every chunk) stands in for a creation time the producer did
// not give.
// The chunk is consumed: each choice is freed once rendered.
// Fails only when the chunk's tool calls would take the numbering past its
// limit (gateway::too_many_tool_calls): the stream ends there.
[[nodiscard]] gateway::Result<CreateChatCompletionStreamResponse> render_openai_chunk(
    gateway::GatewayChunk chunk, std::string_view provider, gateway::ToolCallNumbering& numbering,
    std::uint64_t fallback_created);

// The delta of one choice, whose rendered index is `choice_index`; fails as
// render_openai_chunk does.
[[nodiscard]] gateway::Result<ChatCompletionStreamResponseDelta> render_openai_delta(
    const gateway::GatewayChunkChoice& choice, std::string_view provider, std::uint32_t choice_index,
    gateway::ToolCallNumbering& numbering);

}  // namespace corvane::openai
