/*
 * Writes `response_format` through the generic JSON writer, whichever form it holds.
 */
#include "gateway/openai_compat/api/chat_completions/response_format.h"

namespace corvane::openai {

json::Value ChatCompletionResponseFormat::to_value(const ChatCompletionResponseFormat& format) {
  return json::to_value(format);
}

}  // namespace corvane::openai
