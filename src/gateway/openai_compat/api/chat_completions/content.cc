/*
 * Out-of-line writers for the file and refusal parts, which use the generic record writer, and for
 * three-state message content, which uses tri_to_value.
 */
#include "gateway/openai_compat/api/chat_completions/content.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/tri_value.h"

namespace corvane::openai {

json::Value ChatCompletionRequestMessageContentPartFile::to_value(
    const ChatCompletionRequestMessageContentPartFile& part) {
  return json::to_value(part);
}

json::Value ChatCompletionRequestMessageContentPartRefusal::to_value(
    const ChatCompletionRequestMessageContentPartRefusal& part) {
  return json::to_value(part);
}

// The const overload leaves the content as it is.
json::Value ChatCompletionRequestMessageContent::to_value(
    const json::Tri<ChatCompletionRequestMessageContent>& content) {
  return tri_to_value(content);
}

// The rvalue overload lets tri_to_value move from the content instead of copying it.
json::Value ChatCompletionRequestMessageContent::to_value(
    json::Tri<ChatCompletionRequestMessageContent>&& content) {
  return tri_to_value(std::move(content));
}

}  // namespace corvane::openai
