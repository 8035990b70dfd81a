/*
 * Gives the chat-completions request records their bodies: reading and writing go through the
 * generic json record reader and writer, which follow each type's record_fields, and a read fault
 * becomes Error::InvalidInput.
 */
#include "gateway/openai_compat/api/chat_completions/request.h"

#include "gateway/openai_compat/api/chat_completions/tri_value.h"

namespace corvane::openai {

std::expected<CreateChatCompletionRequest, gateway::Error> CreateChatCompletionRequest::from_json(
    std::string_view text) {
  auto request = json::from_json<CreateChatCompletionRequest>(text);
  // Only the reader's error as text survives; the json::Error value itself is not kept.
  if (!request) return std::unexpected(gateway::Error::InvalidInput{request.error().to_string()});
  return std::move(*request);
}

void CreateChatCompletionRequest::write_json(std::string& out) const { json::write_json(*this, out); }

json::Value ChatCompletionStreamOptions::to_value(const json::Tri<ChatCompletionStreamOptions>& options) {
  return tri_to_value(options);
}

json::Value ChatCompletionTool::to_value(const ChatCompletionTool& tool) { return json::to_value(tool); }

json::Value ChatCompletionTool::list_to_value(const std::vector<ChatCompletionTool>& tools) {
  return json::to_value(tools);
}

}  // namespace corvane::openai
