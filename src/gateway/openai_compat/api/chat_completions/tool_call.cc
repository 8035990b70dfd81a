/*
 * Out-of-line tool-call conversions, each a thin call into the generic JSON reader or writer,
 * which settles which form a union holds.
 */
#include "gateway/openai_compat/api/chat_completions/tool_call.h"

namespace corvane::openai {

json::Value ChatCompletionMessageCustomToolCall::to_value(const ChatCompletionMessageCustomToolCall& call) {
  return json::to_value(call);
}

std::expected<ChatCompletionMessageToolCallUnion, json::Error> ChatCompletionMessageToolCallUnion::from_value(
    const json::Value& value) {
  return json::from_value<ChatCompletionMessageToolCallUnion>(value);
}

json::Value ChatCompletionMessageToolCallUnion::to_value(const ChatCompletionMessageToolCallUnion& call) {
  return json::to_value(call);
}

json::Value ChatCompletionMessageToolCallUnion::list_to_value(
    const std::vector<ChatCompletionMessageToolCallUnion>& calls) {
  // Writes the whole list as one JSON array, each call in its own form.
  return json::to_value(calls);
}

}  // namespace corvane::openai
