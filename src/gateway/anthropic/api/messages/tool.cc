/*
 * Reads a tools array from JSON, keeping each non-custom element whole.
 */
#include "gateway/anthropic/api/messages/tool.h"

namespace corvane::anthropic {

std::expected<std::vector<Tool>, json::Error> tools_from_value(const json::Value& value) {
  return json::from_value<std::vector<Tool>>(value);
}

}  // namespace corvane::anthropic
