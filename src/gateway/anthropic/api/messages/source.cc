/*
 * Reads a Source from a JSON value and writes one back through the generic tagged-record
 * machinery.
 */
#include "gateway/anthropic/api/messages/source.h"

namespace corvane::anthropic {

std::expected<Source, json::Error> source_from_value(const json::Value& value) {
  return json::from_value<Source>(value);
}

json::Value source_to_value(const Source& source) { return json::to_value(source); }

}  // namespace corvane::anthropic
