// The body of one Messages request, built by the renderer and written once as
// compact JSON by the transport. Only its pieces are ever read, from values,
// when a pass-through member replaces a rendered one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gateway/anthropic/api/messages/content_block.h"
#include "gateway/anthropic/api/messages/output_config.h"
#include "gateway/anthropic/api/messages/thinking_config.h"
#include "gateway/anthropic/api/messages/tool.h"
#include "gateway/anthropic/api/messages/tool_choice.h"
#include "json/error.h"
#include "json/record.h"

namespace corvane::anthropic {

// A turn's content and the system prompt: a text, or blocks.
using MessageContent = json::Union<"MessageContent", std::string, std::vector<ContentBlock>>;
using SystemPrompt = json::Union<"SystemPrompt", std::string, std::vector<ContentBlock>>;

struct RequestMessage {
  std::string role;
  MessageContent content;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "RequestMessage";
  static constexpr auto record_fields() {
    return std::tuple{json::required("role", &RequestMessage::role),
                      json::required("content", &RequestMessage::content)};
  }
  friend bool operator==(const RequestMessage&, const RequestMessage&) = default;
};

// Absent members are left out, never written as null; a float that is not
// finite is written as null. Unknown members follow the named ones and are not
// compared with them: one named like a written member appears twice.
struct CreateMessageRequest {
  std::string model;
  std::vector<RequestMessage> messages;
  std::uint32_t max_tokens = 0;
  std::optional<SystemPrompt> system;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<bool> stream;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<ThinkingConfig> thinking;
  std::optional<OutputConfig> output_config;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "CreateMessageRequest";
  static constexpr auto record_fields() {
    using R = CreateMessageRequest;
    return std::tuple{json::required("model", &R::model),
                      json::required("messages", &R::messages),
                      json::required("max_tokens", &R::max_tokens),
                      json::optional("system", &R::system),
                      json::optional("temperature", &R::temperature),
                      json::optional("top_p", &R::top_p),
                      json::optional("stop_sequences", &R::stop_sequences),
                      json::optional("stream", &R::stream),
                      json::optional("tools", &R::tools),
                      json::optional("tool_choice", &R::tool_choice),
                      json::optional("thinking", &R::thinking),
                      json::optional("output_config", &R::output_config)};
  }
  friend bool operator==(const CreateMessageRequest&, const CreateMessageRequest&) = default;

  // Appends the request as compact JSON. Never fails.
  void write_json(std::string& out) const;
};

// The pieces a pass-through member may replace.
[[nodiscard]] std::expected<MessageContent, json::Error> message_content_from_value(const json::Value& value);
[[nodiscard]] std::expected<SystemPrompt, json::Error> system_prompt_from_value(const json::Value& value);
[[nodiscard]] std::expected<std::vector<std::string>, json::Error> stop_sequences_from_value(
    const json::Value& value);

}  // namespace corvane::anthropic
