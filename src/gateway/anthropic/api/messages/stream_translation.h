// The events of one Messages stream to neutral chunks, one event at a time.
//
// A stream needs memory between events: the reply's id and model arrive once,
// in message_start, but every chunk carries them; token counts arrive partly
// in message_start and partly in message_delta, and the caller's usage chunk
// comes at message_stop; and only the blocks that started as client tool
// calls stream as tool calls. That memory is the MessageStreamState, one per
// stream, changed only by stream_event_to_chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "gateway/anthropic/api/messages/stream_event.h"
#include "gateway/types/content.h"
#include "gateway/types/response.h"
#include "json/value.h"

namespace corvane::anthropic {

struct MessageStreamState {
  std::optional<gateway::GatewayUsage> pending_usage;  // handed out once, by message_stop
  std::string id;
  std::string model;
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  // Usage is gathered for the caller only when the request asked for it.
  bool include_usage = false;
  // The content blocks of the current message that started as tool_use: only
  // their input_json_delta fragments are the caller's tool calls. Server-side
  // tool use (web search, MCP and the like) streams input too, but the caller
  // has nothing to run for it. Each index once, however often a block is
  // started again, and looked up in logarithmic time: every delta asks.
  std::set<std::uint32_t> tool_use_blocks;

  friend bool operator==(const MessageStreamState&, const MessageStreamState&) = default;
};

// One chunk, or nothing for an event that carries nothing for the caller.
// Never fails.
[[nodiscard]] std::optional<gateway::GatewayChunk> stream_event_to_chunk(MessageStreamEvent event,
                                                                         MessageStreamState& state);

// A chunk of one fragment: the stream's id and model, one choice without a
// role holding `part`, and `kept` (the event's members) as the delta's Extras.
[[nodiscard]] gateway::GatewayChunk delta_chunk(const MessageStreamState& state, gateway::ContentDelta part,
                                                json::Object kept);

}  // namespace corvane::anthropic
