/*
 * Writes a Messages request body as JSON and reads back the pieces a pass-through member may
 * replace. Each reader calls the generic json::from_value for its type and returns its error
 * unchanged.
 */
#include "gateway/anthropic/api/messages/request.h"

namespace corvane::anthropic {

void CreateMessageRequest::write_json(std::string& out) const { json::write_json(*this, out); }

std::expected<MessageContent, json::Error> message_content_from_value(const json::Value& value) {
  return json::from_value<MessageContent>(value);
}

std::expected<SystemPrompt, json::Error> system_prompt_from_value(const json::Value& value) {
  return json::from_value<SystemPrompt>(value);
}

std::expected<std::vector<std::string>, json::Error> stop_sequences_from_value(const json::Value& value) {
  return json::from_value<std::vector<std::string>>(value);
}

}  // namespace corvane::anthropic
