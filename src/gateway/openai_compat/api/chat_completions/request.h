// The caller's chat-completions request, which is also the body posted to
// OpenAI-compatible providers.
//
// Every member the record does not name stays in `unknown_fields` as read and
// is written back after the named ones; the gateway reads the ones it knows
// from there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/content.h"
#include "gateway/openai_compat/api/chat_completions/function_object.h"
#include "gateway/openai_compat/api/chat_completions/response_format.h"
#include "gateway/openai_compat/api/chat_completions/tool_call.h"
#include "gateway/openai_compat/api/chat_completions/tool_choice.h"
#include "gateway/types/error.h"
#include "json/record.h"

namespace corvane::openai {

struct ChatCompletionRequestMessage {
  std::string role;  // any word: nothing here compares it
  json::Tri<ChatCompletionRequestMessageContent> content;
  std::optional<std::vector<ChatCompletionMessageToolCallUnion>> tool_calls;
  std::optional<std::string> tool_call_id;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionRequestMessage";
  static constexpr auto record_fields() {
    using R = ChatCompletionRequestMessage;
    return std::tuple{json::required("role", &R::role), json::three_state("content", &R::content),
                      json::optional("tool_calls", &R::tool_calls),
                      json::optional("tool_call_id", &R::tool_call_id)};
  }
  friend bool operator==(const ChatCompletionRequestMessage&, const ChatCompletionRequestMessage&) = default;
};

using ChatCompletionStop = json::Union<"ChatCompletionStop", std::string, std::vector<std::string>>;

struct ChatCompletionStreamOptions {
  std::optional<bool> include_usage;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionStreamOptions";
  static constexpr auto record_fields() {
    return std::tuple{json::optional("include_usage", &ChatCompletionStreamOptions::include_usage)};
  }
  friend bool operator==(const ChatCompletionStreamOptions&, const ChatCompletionStreamOptions&) = default;

  // A `stream_options` member that is not absent: null, or the object.
  [[nodiscard]] static json::Value to_value(const json::Tri<ChatCompletionStreamOptions>& options);
};

struct ChatCompletionTool {
  std::string type;  // any word: nothing here compares it
  std::optional<FunctionObject> function;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionTool";
  static constexpr auto record_fields() {
    return std::tuple{json::required("type", &ChatCompletionTool::type),
                      json::optional("function", &ChatCompletionTool::function)};
  }
  friend bool operator==(const ChatCompletionTool&, const ChatCompletionTool&) = default;

  [[nodiscard]] static json::Value to_value(const ChatCompletionTool& tool);
  [[nodiscard]] static json::Value list_to_value(const std::vector<ChatCompletionTool>& tools);
};

struct CreateChatCompletionRequest {
  std::string model;  // absent reads as empty
  std::optional<std::vector<std::string>> models;
  std::vector<ChatCompletionRequestMessage> messages;
  json::Tri<double> temperature;
  json::Tri<std::uint32_t> max_tokens;
  json::Tri<double> top_p;
  json::Tri<ChatCompletionStop> stop;
  std::optional<bool> stream;
  json::Tri<ChatCompletionStreamOptions> stream_options;
  std::optional<std::vector<ChatCompletionTool>> tools;
  std::optional<ChatCompletionToolChoiceOption> tool_choice;
  std::optional<ChatCompletionResponseFormat> response_format;
  json::Tri<std::string> reasoning_effort;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "CreateChatCompletionRequest";
  static constexpr auto record_fields() {
    using R = CreateChatCompletionRequest;
    return std::tuple{
        json::defaulted("model", &R::model),
        json::optional("models", &R::models),
        json::required("messages", &R::messages),
        json::three_state("temperature", &R::temperature),
        json::three_state("max_tokens", &R::max_tokens),
        json::three_state("top_p", &R::top_p),
        json::three_state("stop", &R::stop),
        json::optional("stream", &R::stream),
        json::three_state("stream_options", &R::stream_options),
        json::optional("tools", &R::tools),
        json::optional("tool_choice", &R::tool_choice),
        json::optional("response_format", &R::response_format),
        json::three_state("reasoning_effort", &R::reasoning_effort),
    };
  }
  friend bool operator==(const CreateChatCompletionRequest&, const CreateChatCompletionRequest&) = default;

  // Reads the caller's request text; a fault is Error::InvalidInput carrying
  // the reader's message and position.
  [[nodiscard]] static std::expected<CreateChatCompletionRequest, gateway::Error> from_json(
      std::string_view text);
  // Appends the request as compact JSON text.
  void write_json(std::string& out) const;
  // A deep copy: one per failover candidate, sharing nothing with this one.
  [[nodiscard]] CreateChatCompletionRequest clone() const { return *this; }
};

}  // namespace corvane::openai
