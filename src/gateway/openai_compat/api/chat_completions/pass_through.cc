/*
 * Lenient takes from a JSON object. Each one removes the named member, so it can no longer be
 * written back as an unknown member. A missing member, or one of another type, gives nothing (or
 * absent) instead of an error.
 */
#include "gateway/openai_compat/api/chat_completions/pass_through.h"

#include <utility>

namespace corvane::openai {

std::optional<std::uint64_t> take_count(json::Object& object, std::string_view name) {
  const std::optional<json::Value> taken = object.remove(name);
  if (!taken) return std::nullopt;
  return as_count(*taken);
}

std::optional<std::string> take_string(json::Object& object, std::string_view name) {
  std::optional<json::Value> taken = object.remove(name);
  // A member of the wrong type is still removed here, so it is dropped rather than kept.
  if (!taken || !taken->is_string()) return std::nullopt;
  return std::move(taken->as_string());
}

json::Tri<std::string> take_nullable_string(json::Object& object, std::string_view name) {
  std::optional<json::Value> taken = object.remove(name);
  if (!taken) return {};
  // JSON null is told apart from a missing or non-string member; those two both give absent.
  if (taken->is_null()) return json::Tri<std::string>::null();
  if (!taken->is_string()) return {};
  return json::Tri<std::string>(std::move(taken->as_string()));
}

std::optional<std::uint32_t> take_index(json::Object& object, std::string_view name) {
  const std::optional<std::uint64_t> n = take_count(object, name);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace corvane::openai
