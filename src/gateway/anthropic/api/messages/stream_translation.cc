/*
 * Turns each parsed Messages stream event into at most one neutral chunk, reading and updating the
 * stream's MessageStreamState. message_start records the id, model and input-side token counts,
 * and clears the set of tool_use block indexes. content_block_start adds to that set, and
 * content_block_delta consults it, so only those blocks' input_json_delta fragments become
 * tool-call arguments. message_delta builds the pending usage, falling back to counts kept from
 * message_start, and message_stop hands it out once. Event members with no neutral place travel
 * under the "anthropic" Extras entry of the chunk, its choice or its delta.
 */
#include "gateway/anthropic/api/messages/stream_translation.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "gateway/anthropic/api/messages/reply_translation.h"
#include "gateway/anthropic/api/messages/request_translation.h"
#include "gateway/pass_through.h"
#include "gateway/types/extras.h"
#include "gateway/types/visitor.h"
#include "json/record.h"

namespace corvane::anthropic {
namespace {

using gateway::ContentDelta;
using gateway::GatewayChunk;
using gateway::Visitor;
using Chunk = std::optional<GatewayChunk>;

// The call_type given to the opening tool-call fragment of a tool_use block.
constexpr std::string_view kToolUse = "tool_use";

// Absent and null both become nullopt here, so message_start keeps no trace of which one the
// provider sent.
std::optional<std::uint32_t> number_of(const json::Tri<std::uint32_t>& count) {
  if (count.has_value()) return count.value();
  return std::nullopt;
}

// A block's or delta's fragment; none for a kind that has no fragment of its own.
using Fragment = std::optional<ContentDelta>;

// The fragments a text or thinking block and a text or thinking delta give alike.
ContentDelta text_fragment(const std::string& text) { return ContentDelta{ContentDelta::Text{text}}; }
// Reasoning fragments carry gateway::ANTHROPIC as their provenance.
ContentDelta thinking_fragment(const std::string& thinking) {
  return ContentDelta{
      ContentDelta::Reasoning{.text = thinking, .provenance = std::string(gateway::ANTHROPIC)}};
}

// Every chunk starts from here, so each carries the id and model recorded by the latest
// message_start.
GatewayChunk bare_chunk(const MessageStreamState& state) {
  GatewayChunk chunk;
  chunk.id = state.id;
  chunk.model = state.model;
  return chunk;
}

// The kept object of a block or delta: index first, then the written block or delta under `name`,
// then the event's unknown members; for index 2 and "delta" it reads
// {"index":2,"delta":{...},...}.
json::Object index_map(std::uint32_t index, std::string_view name, json::Value value, json::Object& unknown) {
  json::Object map;
  map.push_back_new("index", index);
  map.push_back_new(std::string(name), std::move(value));
  gateway::append_unknown(map, unknown);
  return map;
}

// Resets the per-message memory from the start event; output tokens are left for message_delta.
Chunk message_start(MessageStartEvent& event, MessageStreamState& state) {
  Message& message = event.message;
  state.id = message.id;
  state.model = message.model;
  state.input_tokens = message.usage.input_tokens;
  state.cache_read_input_tokens = number_of(message.usage.cache_read_input_tokens);
  state.cache_creation_input_tokens = number_of(message.usage.cache_creation_input_tokens);
  // A new message starts with no tool_use blocks, so indexes from an earlier message do not turn
  // this one's input_json_delta fragments into tool calls.
  state.tool_use_blocks.clear();

  gateway::GatewayChunkChoice choice;
  json::Object choice_map;
  // Only "assistant" maps to the Assistant role; any other role becomes User, and a role other
  // than "user" is kept verbatim, so "system" gives User plus {"role":"system"}.
  if (message.role == "assistant") {
    choice.role = gateway::Role::Assistant;
  } else {
    choice.role = gateway::Role::User;
    if (message.role != "user") choice_map.push_back_new("role", message.role);
  }
  // In the usual assistant case choice_map is empty, which gives no Extras at all.
  choice.message_extras = wrap_anthropic_extras(std::move(choice_map));

  // What the chunk needs of the message is read; the rest moves into the kept members.
  GatewayChunk chunk = bare_chunk(state);
  json::Object reply_map;
  // The message is moved only after its id, model, usage and role were read above; moving it
  // earlier would leave those reads with nothing.
  reply_map.push_back_new("message", message_to_value(std::move(message)));
  gateway::append_unknown(reply_map, event.unknown_fields);
  chunk.choices.push_back(std::move(choice));
  chunk.extras = wrap_anthropic_extras(std::move(reply_map));
  return chunk;
}

// A block or delta of a kind with no fragment of its own is the fragment as it
// was written, and kept as well; the others give their fragment before the
// block or delta moves into the kept members.
Chunk kept_with_fragment(std::uint32_t index, std::string_view name, json::Value written, Fragment part,
                         json::Object& unknown, const MessageStreamState& state) {
  // A kind with no fragment of its own, such as a server tool block, has its written value become
  // the fragment as Raw; that value also goes under `name` in the kept map.
  if (!part) part = ContentDelta{ContentDelta::Raw{written}};
  return delta_chunk(state, std::move(*part), index_map(index, name, std::move(written), unknown));
}

// The fragment is taken from copies of the block's strings, so the block can be moved into its
// written form afterwards.
Chunk block_start(ContentBlockStartEvent& event, MessageStreamState& state) {
  Fragment part =
      std::visit(Visitor{
                     [](const TextBlock& b) -> Fragment { return text_fragment(b.text); },
                     [](const ThinkingBlock& b) -> Fragment { return thinking_fragment(b.thinking); },
                     [&](const ToolUseBlock& b) -> Fragment {
                       // Only client tool_use blocks register their index; the set holds a
                       // restarted index once.
                       state.tool_use_blocks.insert(event.index);
                       return ContentDelta{ContentDelta::ToolCall{.id = b.id,
                                                                  .call_type = std::string(kToolUse),
                                                                  .name = b.name,
                                                                  .arguments = std::nullopt,
                                                                  .index = event.index}};
                     },
                     [](const auto&) -> Fragment { return std::nullopt; },
                 },
                 event.content_block.as_variant());
  return kept_with_fragment(event.index, "content_block",
                            content_block_to_value(std::move(event.content_block)), std::move(part),
                            event.unknown_fields, state);
}

Chunk block_delta(ContentBlockDeltaEvent& event, const MessageStreamState& state) {
  // Looked up before the visit: an input_json_delta on an index not started as tool_use, such as a
  // server tool's input, gets no ToolCall fragment and passes through as Raw.
  const bool client_tool = state.tool_use_blocks.contains(event.index);
  Fragment part =
      std::visit(Visitor{
                     [](const TextDelta& d) -> Fragment { return text_fragment(d.text); },
                     [](const ThinkingDelta& d) -> Fragment { return thinking_fragment(d.thinking); },
                     [&](const InputJsonDelta& d) -> Fragment {
                       if (!client_tool) return std::nullopt;
                       return ContentDelta{ContentDelta::ToolCall{.id = std::nullopt,
                                                                  .call_type = std::nullopt,
                                                                  .name = std::nullopt,
                                                                  .arguments = d.partial_json,
                                                                  .index = event.index}};
                     },
                     [](const auto&) -> Fragment { return std::nullopt; },
                 },
                 event.delta.as_variant());
  return kept_with_fragment(event.index, "delta", content_block_delta_to_value(std::move(event.delta)),
                            std::move(part), event.unknown_fields, state);
}

Chunk message_delta(MessageDeltaEvent& event, MessageStreamState& state) {
  MessageDelta& delta = event.delta;
  gateway::GatewayChunkChoice choice;
  // A present stop_reason becomes the finish reason, mapped by finish_reason_from_stop_reason with
  // the original text kept beside it.
  if (delta.stop_reason.has_value()) {
    choice.finish_reason =
        gateway::FinishReason{.kind = finish_reason_from_stop_reason(delta.stop_reason.value()),
                              .text = std::move(delta.stop_reason.value())};
  }
  json::Object choice_map;
  // A null stop_reason has no finish reason to carry, so the null itself is kept, while an absent
  // one is dropped; stop_sequence is kept whenever present, null included.
  if (delta.stop_reason.is_null()) choice_map.push_back_new("stop_reason", nullptr);
  if (!delta.stop_sequence.is_absent()) {
    choice_map.push_back_new("stop_sequence", delta.stop_sequence.has_value()
                                                  ? json::Value(std::move(delta.stop_sequence.value()))
                                                  : json::Value());
  }
  gateway::append_unknown(choice_map, delta.unknown_fields);
  choice.extras = wrap_anthropic_extras(std::move(choice_map));

  const MessageDeltaUsage& usage = event.usage;
  // Usage is computed only when include_usage is set; a count missing from this delta falls back
  // to the one kept from message_start.
  if (state.include_usage) {
    const std::optional<std::uint32_t> input =
        usage.input_tokens.has_value() ? usage.input_tokens.value() : state.input_tokens;
    const std::optional<std::uint32_t> read = usage.cache_read_input_tokens.has_value()
                                                  ? usage.cache_read_input_tokens.value()
                                                  : state.cache_read_input_tokens;
    const std::optional<std::uint32_t> written = usage.cache_creation_input_tokens.has_value()
                                                     ? usage.cache_creation_input_tokens.value()
                                                     : state.cache_creation_input_tokens;
    gateway::GatewayUsage pending;
    if (input) {
      // Fresh input plus cache reads and writes, widened to 64 bits before adding: input 100, read
      // 2000, written 50 and output 30 give prompt 2150 and total 2180. With no input count,
      // prompt and total stay unset.
      pending.prompt_tokens = std::uint64_t{*input} + read.value_or(0) + written.value_or(0);
      pending.total_tokens = *pending.prompt_tokens + usage.output_tokens;
    }
    pending.completion_tokens = usage.output_tokens;
    if (read) pending.cached_tokens = *read;
    if (written) pending.cache_write_tokens = *written;
    // A later message_delta replaces the pending usage rather than adding to it.
    state.pending_usage = std::move(pending);
  }

  json::Object reply_map;
  // The raw usage is kept whether or not include_usage is set.
  reply_map.push_back_new("usage", json::to_value(usage));
  gateway::append_unknown(reply_map, event.unknown_fields);

  GatewayChunk chunk = bare_chunk(state);
  chunk.choices.push_back(std::move(choice));
  chunk.extras = wrap_anthropic_extras(std::move(reply_map));
  return chunk;
}

// A usage-only chunk, given at most once: with no pending usage (include_usage unset, or already
// handed out) nothing is returned.
Chunk message_stop(MessageStreamState& state) {
  if (!state.pending_usage) return std::nullopt;
  GatewayChunk chunk = bare_chunk(state);
  chunk.usage = std::move(state.pending_usage);
  // The reset is needed because a moved-from optional still holds a value; without it a second
  // message_stop would emit again.
  state.pending_usage.reset();
  return chunk;
}

// An event of an unrecognized type is passed on whole under "event", in a chunk with no choices.
Chunk raw_event(json::Value& event, const MessageStreamState& state) {
  GatewayChunk chunk = bare_chunk(state);
  json::Object kept;
  kept.push_back_new("event", std::move(event));
  chunk.extras = wrap_anthropic_extras(std::move(kept));
  return chunk;
}

}  // namespace

// The choice carries only the fragment, with `kept` as its message Extras; an empty `kept` gives
// no Extras.
GatewayChunk delta_chunk(const MessageStreamState& state, ContentDelta part, json::Object kept) {
  gateway::GatewayChunkChoice choice;
  choice.parts.push_back(std::move(part));
  choice.message_extras = wrap_anthropic_extras(std::move(kept));
  GatewayChunk chunk = bare_chunk(state);
  chunk.choices.push_back(std::move(choice));
  return chunk;
}

// The event is taken by value so each handler may move its members out. content_block_stop, ping
// and error events fall to the last case and give no chunk. State is changed by message_start,
// content_block_start, message_delta (only with include_usage) and message_stop.
std::optional<GatewayChunk> stream_event_to_chunk(MessageStreamEvent event, MessageStreamState& state) {
  return std::visit(Visitor{
                        [&](MessageStartEvent& e) { return message_start(e, state); },
                        [&](ContentBlockStartEvent& e) { return block_start(e, state); },
                        [&](ContentBlockDeltaEvent& e) { return block_delta(e, state); },
                        [&](MessageDeltaEvent& e) { return message_delta(e, state); },
                        [&](MessageStopEvent&) { return message_stop(state); },
                        [&](json::Value& e) { return raw_event(e, state); },
                        [](auto&) -> Chunk { return std::nullopt; },
                    },
                    event.as_variant());
}

}  // namespace corvane::anthropic
