/*
 * Out-of-line bodies for the whole-reply records: each to_value defers to the generic JSON writer,
 * and a provider body is read by the generic record reader with the same options as a stream
 * chunk.
 */
#include "gateway/openai_compat/api/chat_completions/response.h"

#include "gateway/openai_compat/api/chat_completions/tri_value.h"

namespace corvane::openai {

json::Value Annotation::to_value(const std::vector<MessageAnnotation>& annotations) {
  return json::to_value(annotations);
}

bool MessageAnnotation::claimed_by_record(const json::Object& entry) {
  // An entry holding `url_citation` is claimed whatever its `type` says, so it must then read as a
  // full citation record.
  if (entry.contains("url_citation")) return true;
  const json::Value* type = entry.find("type");
  return type && type->is_string() && type->as_string() == "url_citation";
}

json::Value ChatCompletionAudio::to_value(const json::Tri<ChatCompletionAudio>& audio) {
  return tri_to_value(audio);
}

json::Value FunctionCall::to_value(const json::Tri<FunctionCall>& call) { return tri_to_value(call); }

std::expected<CreateChatCompletionResponse, json::Error> CreateChatCompletionResponse::read_json(
    std::string_view body) {
  return json::from_json<CreateChatCompletionResponse>(body, json::Nested::KeptText, gateway::kReplyHold);
}

void CreateChatCompletionResponse::write_json(std::string& out) const { json::write_json(*this, out); }

}  // namespace corvane::openai
