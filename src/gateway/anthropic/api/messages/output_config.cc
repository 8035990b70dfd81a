/*
 * Reads an output_config JSON value into an OutputConfig through the generic record reader.
 */
#include "gateway/anthropic/api/messages/output_config.h"

namespace corvane::anthropic {

std::expected<OutputConfig, json::Error> output_config_from_value(const json::Value& value) {
  return json::from_value<OutputConfig>(value);
}

}  // namespace corvane::anthropic
