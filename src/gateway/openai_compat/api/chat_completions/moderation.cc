#include "gateway/openai_compat/api/chat_completions/moderation.h"

#include <optional>
#include <utility>

#include "gateway/openai_compat/api/chat_completions/tri_value.h"

namespace corvane::openai {

std::expected<ModerationOutcome, json::Error> ModerationOutcome::from_value(const json::Value& value) {
  return json::from_value<ModerationOutcome>(value);
}

void ModerationOutcome::to_value(json::Object& object, std::string name, const ModerationOutcome& outcome) {
  object.insert(std::move(name), json::to_value(outcome));
}

// Held as the text it is written as, not as a tree: the record and its tree
// together cost many times its text. Taken for a rendering, the text reads
// back into the same record, and left among the kept members it is written
// as the tree would be.
json::Value ChatCompletionModeration::to_value(const json::Tri<ChatCompletionModeration>& moderation) {
  if (!moderation.has_value()) return json::Value();
  std::string text;
  json::write_json(moderation.value(), text);
  return json::Value(json::KeptText{std::move(text)});
}

json::Tri<ChatCompletionModeration> take_moderation_field(json::Object& object) {
  std::optional<json::Value> taken = object.remove("moderation");
  if (!taken) return {};
  if (taken->is_null()) return json::Tri<ChatCompletionModeration>::null();
  if (!taken->is_object()) return {};
  auto moderation = json::from_value<ChatCompletionModeration>(*taken);
  if (!moderation) return {};
  return std::move(*moderation);
}

}  // namespace corvane::openai
