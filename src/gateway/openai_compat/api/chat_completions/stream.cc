/*
 * Out-of-line bodies for the stream chunk records: each to_value defers to the generic JSON
 * writer, and each payload is read with the same reader options as a whole reply.
 */
#include "gateway/openai_compat/api/chat_completions/stream.h"

namespace corvane::openai {

json::Value ChatCompletionMessageToolCallChunk::to_value(const ChatCompletionMessageToolCallChunk& chunk) {
  return json::to_value(chunk);
}

json::Value DeltaFunctionCall::to_value(const DeltaFunctionCall& call) { return json::to_value(call); }

std::expected<CreateChatCompletionStreamResponse, gateway::Error>
CreateChatCompletionStreamResponse::from_json(std::string_view provider, std::string_view text) {
  auto chunk = json::from_json<CreateChatCompletionStreamResponse>(text, json::Nested::KeptText, gateway::kReplyHold);
  if (!chunk)
    return std::unexpected(gateway::Error::Decode{std::string(provider), chunk.error().to_string()});
  // Moved out, so the chunk's choices are not copied.
  return std::move(*chunk);
}

void CreateChatCompletionStreamResponse::write_json(std::string& out) const { json::write_json(*this, out); }

}  // namespace corvane::openai
