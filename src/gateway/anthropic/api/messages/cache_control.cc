/*
 * Maps a present cache_control member's value to its three-state form and back: null reads as
 * Tri::null(), any other value must read as the record, and a Tri without a record writes a
 * default json::Value.
 */
#include "gateway/anthropic/api/messages/cache_control.h"

namespace corvane::anthropic {

std::expected<json::Tri<CacheControl>, json::Error> cache_control_from_value(const json::Value& value) {
  if (value.is_null()) return json::Tri<CacheControl>::null();
  auto read = json::from_value<CacheControl>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return json::Tri<CacheControl>(std::move(*read));
}

json::Value cache_control_to_value(const json::Tri<CacheControl>& cache_control) {
  return cache_control.has_value() ? json::to_value(cache_control.value()) : json::Value();
}

}  // namespace corvane::anthropic
