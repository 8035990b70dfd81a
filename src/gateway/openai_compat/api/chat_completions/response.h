// One whole (not streamed) chat-completions reply: read from OpenAI-compatible
// providers, and the form of every whole reply handed back to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/logprobs.h"
#include "gateway/openai_compat/api/chat_completions/moderation.h"
#include "gateway/openai_compat/api/chat_completions/tool_call.h"
#include "gateway/openai_compat/api/chat_completions/usage.h"
#include "gateway/types/box.h"
#include "gateway/types/limits.h"
#include "json/record.h"

namespace corvane::openai {

struct AnnotationURLCitation {
  std::uint32_t end_index = 0;
  std::uint32_t start_index = 0;
  std::string title;
  std::string url;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "AnnotationURLCitation";
  static constexpr auto record_fields() {
    using R = AnnotationURLCitation;
    return std::tuple{json::required("end_index", &R::end_index),
                      json::required("start_index", &R::start_index), json::required("title", &R::title),
                      json::required("url", &R::url)};
  }
  friend bool operator==(const AnnotationURLCitation&, const AnnotationURLCitation&) = default;
};

struct MessageAnnotation;

struct Annotation {
  std::string type;
  AnnotationURLCitation url_citation;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "Annotation";
  static constexpr auto record_fields() {
    return std::tuple{json::required("type", &Annotation::type),
                      json::required("url_citation", &Annotation::url_citation)};
  }
  friend bool operator==(const Annotation&, const Annotation&) = default;

  // A message's annotations as a JSON array.
  [[nodiscard]] static json::Value to_value(const std::vector<MessageAnnotation>& annotations);
};

// One entry of a message's `annotations`. Providers add kinds of their own
// beside URL citations (a file they were given, for one); such an entry is
// kept whole, as it came, and written back unchanged. A URL citation is held
// to its record as strictly as ever: one that does not read fails the reply.
struct MessageAnnotation : json::RecordOrObject<Annotation> {
  using RecordOrObject::RecordOrObject;
  using RecordOrObject::operator=;
  static constexpr std::string_view listed_as = "annotations";

  // A URL citation: an entry holding `url_citation`, or one whose `type` says so.
  [[nodiscard]] static bool claimed_by_record(const json::Object& entry);
};

struct ChatCompletionAudio {
  std::string id;
  std::string data;
  std::uint64_t expires_at = 0;
  std::string transcript;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionAudio";
  static constexpr auto record_fields() {
    using R = ChatCompletionAudio;
    return std::tuple{json::required("id", &R::id), json::required("data", &R::data),
                      json::required("expires_at", &R::expires_at),
                      json::required("transcript", &R::transcript)};
  }
  friend bool operator==(const ChatCompletionAudio&, const ChatCompletionAudio&) = default;

  // An `audio` member that is not absent: null, or the object.
  [[nodiscard]] static json::Value to_value(const json::Tri<ChatCompletionAudio>& audio);
};

// The legacy function call of a reply message.
struct FunctionCall {
  std::string arguments;
  std::string name;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "FunctionCall";
  static constexpr auto record_fields() {
    return std::tuple{json::required("arguments", &FunctionCall::arguments),
                      json::required("name", &FunctionCall::name)};
  }
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;

  // A `function_call` member that is not absent: null, or the object.
  [[nodiscard]] static json::Value to_value(const json::Tri<FunctionCall>& call);
};

struct ChatCompletionResponseMessage {
  std::optional<std::string> content;  // always written, null when missing
  std::optional<std::string> refusal;  // always written, null when missing
  std::string role;
  std::optional<std::vector<MessageAnnotation>> annotations;
  json::Tri<ChatCompletionAudio> audio;
  json::Tri<FunctionCall> function_call;
  std::optional<std::vector<ChatCompletionMessageToolCallUnion>> tool_calls;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionResponseMessage";
  static constexpr auto record_fields() {
    using R = ChatCompletionResponseMessage;
    return std::tuple{json::optional_or_null("content", &R::content),
                      json::optional_or_null("refusal", &R::refusal),
                      json::required("role", &R::role),
                      json::at_most(gateway::kMaxListedRecords,
                                    json::optional("annotations", &R::annotations)),
                      json::three_state("audio", &R::audio),
                      json::three_state("function_call", &R::function_call),
                      json::at_most(gateway::kMaxListedRecords,
                                    json::optional("tool_calls", &R::tool_calls))};
  }
  friend bool operator==(const ChatCompletionResponseMessage&,
                         const ChatCompletionResponseMessage&) = default;
};

struct Choice {
  std::string finish_reason;
  std::uint32_t index = 0;
  json::Tri<ChoiceLogprobs> logprobs;
  ChatCompletionResponseMessage message;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "Choice";
  static constexpr auto record_fields() {
    return std::tuple{
        json::required("finish_reason", &Choice::finish_reason), json::required("index", &Choice::index),
        json::three_state("logprobs", &Choice::logprobs), json::required("message", &Choice::message)};
  }
  friend bool operator==(const Choice&, const Choice&) = default;
};

struct CreateChatCompletionResponse {
  std::string id;
  // Each choice out of line: a reply of many choices frees each one as it is
  // translated, not only once all are.
  std::vector<gateway::Box<Choice>> choices;
  std::uint64_t created = 0;
  std::string model;
  std::string object;  // any word: nothing here compares it
  json::Tri<ChatCompletionModeration> moderation;
  json::Tri<std::string> service_tier;
  std::optional<std::string> system_fingerprint;
  std::optional<CompletionUsage> usage;  // a null usage reads as absent here
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "CreateChatCompletionResponse";
  static constexpr auto record_fields() {
    using R = CreateChatCompletionResponse;
    return std::tuple{json::required("id", &R::id),
                      json::at_most(gateway::kMaxChoices, json::required("choices", &R::choices)),
                      json::required("created", &R::created),
                      json::required("model", &R::model),
                      json::required("object", &R::object),
                      json::three_state("moderation", &R::moderation),
                      json::three_state("service_tier", &R::service_tier),
                      json::optional("system_fingerprint", &R::system_fingerprint),
                      json::optional("usage", &R::usage)};
  }
  friend bool operator==(const CreateChatCompletionResponse&, const CreateChatCompletionResponse&) = default;

  // Reads a provider's whole 2xx body; the fault is the reader's, positioned.
  [[nodiscard]] static std::expected<CreateChatCompletionResponse, json::Error> read_json(
      std::string_view body);
  // Appends the reply as compact JSON text.
  void write_json(std::string& out) const;
};

}  // namespace corvane::openai
