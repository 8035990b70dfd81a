/*
 * Gives the usage records their JSON forms by passing each to the generic record writer. A usage
 * member that is present but null becomes JSON null, whether it is written as text or built as a
 * value.
 */
#include "gateway/openai_compat/api/chat_completions/usage.h"

#include "gateway/openai_compat/api/chat_completions/tri_value.h"

namespace corvane::openai {

json::Value CompletionTokensDetails::to_value(const CompletionTokensDetails& details) {
  return json::to_value(details);
}

json::Value PromptTokensDetails::to_value(const PromptTokensDetails& details) {
  return json::to_value(details);
}

void CompletionUsage::write_json(const json::Tri<CompletionUsage>& usage, std::string& out) {
  if (usage.has_value()) {
    json::write_json(usage.value(), out);
  } else {
    out += "null";
  }
}

json::Value CompletionUsage::to_value(const json::Tri<CompletionUsage>& usage) { return tri_to_value(usage); }

}  // namespace corvane::openai
