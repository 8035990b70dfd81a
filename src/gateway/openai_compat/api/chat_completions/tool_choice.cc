/*
 * Writes `tool_choice` through the generic JSON writer, whichever of its three forms it holds.
 */
#include "gateway/openai_compat/api/chat_completions/tool_choice.h"

namespace corvane::openai {

json::Value ChatCompletionToolChoiceOption::to_value(const ChatCompletionToolChoiceOption& choice) {
  return json::to_value(choice);
}

}  // namespace corvane::openai
