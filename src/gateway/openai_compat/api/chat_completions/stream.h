// One chunk of a streamed chat completion: read from each data payload of an
// OpenAI-compatible stream, and the form of every chunk handed to the caller.
//
// Pieces of a tool call or function call are not joined here: a chunk holds
// only what its payload held.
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
#include "gateway/openai_compat/api/chat_completions/usage.h"
#include "gateway/types/box.h"
#include "gateway/types/error.h"
#include "gateway/types/limits.h"
#include "json/record.h"

namespace corvane::openai {

struct ToolCallChunkFunction {
  std::optional<std::string> arguments;
  std::optional<std::string> name;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ToolCallChunkFunction";
  static constexpr auto record_fields() {
    return std::tuple{json::optional("arguments", &ToolCallChunkFunction::arguments),
                      json::optional("name", &ToolCallChunkFunction::name)};
  }
  friend bool operator==(const ToolCallChunkFunction&, const ToolCallChunkFunction&) = default;
};

struct ChatCompletionMessageToolCallChunk {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<ToolCallChunkFunction> function;
  std::optional<std::string> type;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionMessageToolCallChunk";
  static constexpr std::string_view listed_as = "tool_calls";
  static constexpr auto record_fields() {
    using R = ChatCompletionMessageToolCallChunk;
    return std::tuple{json::required("index", &R::index), json::optional("id", &R::id),
                      json::optional("function", &R::function), json::optional("type", &R::type)};
  }
  friend bool operator==(const ChatCompletionMessageToolCallChunk&,
                         const ChatCompletionMessageToolCallChunk&) = default;

  [[nodiscard]] static json::Value to_value(const ChatCompletionMessageToolCallChunk& chunk);
};

// A piece of a legacy function call.
struct DeltaFunctionCall {
  std::optional<std::string> arguments;
  std::optional<std::string> name;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "DeltaFunctionCall";
  static constexpr auto record_fields() {
    return std::tuple{json::optional("arguments", &DeltaFunctionCall::arguments),
                      json::optional("name", &DeltaFunctionCall::name)};
  }
  friend bool operator==(const DeltaFunctionCall&, const DeltaFunctionCall&) = default;

  [[nodiscard]] static json::Value to_value(const DeltaFunctionCall& call);
};

struct ChatCompletionStreamResponseDelta {
  json::Tri<std::string> content;
  // Rare members (a role comes once a stream) are held out of line, so that
  // a chunk of many choices costs little per choice.
  std::optional<gateway::Box<DeltaFunctionCall>> function_call;
  json::Tri<std::string> refusal;
  std::optional<gateway::Box<std::string>> role;
  std::optional<std::vector<ChatCompletionMessageToolCallChunk>> tool_calls;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionStreamResponseDelta";
  static constexpr auto record_fields() {
    using R = ChatCompletionStreamResponseDelta;
    return std::tuple{json::three_state("content", &R::content),
                      json::optional("function_call", &R::function_call),
                      json::three_state("refusal", &R::refusal), json::optional("role", &R::role),
                      json::at_most(gateway::kMaxListedRecords,
                                    json::optional("tool_calls", &R::tool_calls))};
  }
  friend bool operator==(const ChatCompletionStreamResponseDelta&,
                         const ChatCompletionStreamResponseDelta&) = default;
};

struct StreamChoice {
  ChatCompletionStreamResponseDelta delta;
  std::optional<std::string> finish_reason;  // always written, null when missing
  std::uint32_t index = 0;
  json::Tri<ChoiceLogprobs> logprobs;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "StreamChoice";
  static constexpr auto record_fields() {
    return std::tuple{json::required("delta", &StreamChoice::delta),
                      json::optional_or_null("finish_reason", &StreamChoice::finish_reason),
                      json::required("index", &StreamChoice::index),
                      json::three_state("logprobs", &StreamChoice::logprobs)};
  }
  friend bool operator==(const StreamChoice&, const StreamChoice&) = default;
};

struct CreateChatCompletionStreamResponse {
  std::string id;
  // Each choice out of line: a reply of many choices frees each one as it is
  // translated, not only once all are.
  std::vector<gateway::Box<StreamChoice>> choices;
  std::uint64_t created = 0;
  std::string model;
  std::string object;  // any word: nothing here compares it
  json::Tri<ChatCompletionModeration> moderation;
  json::Tri<std::string> service_tier;
  std::optional<std::string> system_fingerprint;
  json::Tri<CompletionUsage> usage;  // unlike a whole reply, a null usage is kept
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "CreateChatCompletionStreamResponse";
  static constexpr auto record_fields() {
    using R = CreateChatCompletionStreamResponse;
    return std::tuple{json::required("id", &R::id),
                      json::at_most(gateway::kMaxChoices, json::required("choices", &R::choices)),
                      json::required("created", &R::created),
                      json::required("model", &R::model),
                      json::required("object", &R::object),
                      json::three_state("moderation", &R::moderation),
                      json::three_state("service_tier", &R::service_tier),
                      json::optional("system_fingerprint", &R::system_fingerprint),
                      json::three_state("usage", &R::usage)};
  }
  friend bool operator==(const CreateChatCompletionStreamResponse&,
                         const CreateChatCompletionStreamResponse&) = default;

  // Reads one data payload of `provider`'s stream; a fault is Error::Decode
  // naming the provider, with the reader's message and position.
  [[nodiscard]] static std::expected<CreateChatCompletionStreamResponse, gateway::Error> from_json(
      std::string_view provider, std::string_view text);
  // Appends the chunk as compact JSON text.
  void write_json(std::string& out) const;
};

}  // namespace corvane::openai
