/*
 * Reads a tool choice from JSON with the generic record reader, passing its error back unchanged.
 */
#include "gateway/anthropic/api/messages/tool_choice.h"

namespace corvane::anthropic {

std::expected<ToolChoice, json::Error> tool_choice_from_value(const json::Value& value) {
  return json::from_value<ToolChoice>(value);
}

}  // namespace corvane::anthropic
