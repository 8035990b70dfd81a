/*
 * Reads a Messages reply either from body text or from an already parsed value, and writes a
 * message or its output-token details back to values. Body reads pass json::Nested::KeptText and
 * gateway::kReplyHold to the text reader.
 */
#include "gateway/anthropic/api/messages/message.h"

#include <utility>

namespace corvane::anthropic {

std::expected<Message, json::Error> deserialize_message(std::string_view body) {
  return json::from_json<Message>(body, json::Nested::KeptText, gateway::kReplyHold);
}

std::expected<Message, json::Error> message_from_value(const json::Value& value) {
  return json::from_value<Message>(value);
}

json::Value message_to_value(const Message& message) { return json::to_value(message); }
json::Value message_to_value(Message&& message) { return json::to_value(std::move(message)); }

json::Value output_tokens_details_to_value(const OutputTokensDetails& details) {
  return json::to_value(details);
}

}  // namespace corvane::anthropic
