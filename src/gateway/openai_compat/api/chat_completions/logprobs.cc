#include "gateway/openai_compat/api/chat_completions/logprobs.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/tri_value.h"

namespace corvane::openai {

std::expected<std::optional<ChatCompletionTokenLogprob::List>, json::Error>
ChatCompletionTokenLogprob::list_from_value(const json::Value& value) {
  if (value.is_null()) return std::optional<List>();
  auto list = json::from_value<List>(value);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::optional<List>(std::move(*list));
}

void ChatCompletionTokenLogprob::list_to_value(json::Object& object, std::string name,
                                               const json::Tri<List>& list) {
  if (list.is_absent()) return;
  object.insert(std::move(name), tri_to_value(list));
}

json::Value ChoiceLogprobs::to_value(const json::Tri<ChoiceLogprobs>& logprobs) {
  return tri_to_value(logprobs);
}

json::Tri<ChoiceLogprobs> take_logprobs_field(json::Object& object) {
  std::optional<json::Value> taken = object.remove("logprobs");
  if (!taken) return {};
  if (taken->is_null()) return json::Tri<ChoiceLogprobs>::null();
  if (!taken->is_object()) return {};
  auto logprobs = json::from_value<ChoiceLogprobs>(*taken);
  if (!logprobs) return {};
  return std::move(*logprobs);
}

}  // namespace corvane::openai
