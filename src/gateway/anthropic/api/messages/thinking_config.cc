/*
 * Reads a ThinkingConfig from a JSON value through the generic tagged-record reader.
 */
#include "gateway/anthropic/api/messages/thinking_config.h"

namespace corvane::anthropic {

std::expected<ThinkingConfig, json::Error> thinking_config_from_value(const json::Value& value) {
  return json::from_value<ThinkingConfig>(value);
}

}  // namespace corvane::anthropic
