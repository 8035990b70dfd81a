// A whole Messages reply: read from the body of a successful reply, or from the
// `message` of a stream's message_start event; written into a value to keep
// what the neutral model has no field for.
//
// Token counts are unsigned 32-bit: only a JSON integer from 0 to 4294967295
// reads ("invalid value" for -1 or 4294967296, "invalid type" for 12.0).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gateway/anthropic/api/messages/content_block.h"
#include "gateway/types/limits.h"
#include "json/error.h"
#include "json/record.h"

namespace corvane::anthropic {

struct OutputTokensDetails {
  json::Tri<std::uint32_t> thinking_tokens;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "OutputTokensDetails";
  static constexpr auto record_fields() {
    return std::tuple{json::three_state("thinking_tokens", &OutputTokensDetails::thinking_tokens)};
  }
  friend bool operator==(const OutputTokensDetails&, const OutputTokensDetails&) = default;
};

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  json::Tri<std::uint32_t> cache_creation_input_tokens;
  json::Tri<std::uint32_t> cache_read_input_tokens;
  json::Tri<OutputTokensDetails> output_tokens_details;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "Usage";
  static constexpr auto record_fields() {
    return std::tuple{json::required("input_tokens", &Usage::input_tokens),
                      json::required("output_tokens", &Usage::output_tokens),
                      json::three_state("cache_creation_input_tokens", &Usage::cache_creation_input_tokens),
                      json::three_state("cache_read_input_tokens", &Usage::cache_read_input_tokens),
                      json::three_state("output_tokens_details", &Usage::output_tokens_details)};
  }
  friend bool operator==(const Usage&, const Usage&) = default;
};

// `type` and `role` accept any text and are kept as they are. An absent stop
// reason or sequence is written as null.
struct Message {
  std::string id;
  std::string type;
  std::string role;
  std::vector<ContentBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  Usage usage;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "Message";
  static constexpr auto record_fields() {
    return std::tuple{json::required("id", &Message::id),
                      json::required("type", &Message::type),
                      json::required("role", &Message::role),
                      json::at_most(gateway::kMaxListedRecords, json::required("content", &Message::content)),
                      json::required("model", &Message::model),
                      json::optional_or_null("stop_reason", &Message::stop_reason),
                      json::optional_or_null("stop_sequence", &Message::stop_sequence),
                      json::required("usage", &Message::usage)};
  }
  friend bool operator==(const Message&, const Message&) = default;
};

// Reads a reply body: one object with only whitespace around it. A known
// member named twice fails with "duplicate field `{}`"; every fault carries
// its line and column ("struct Message" names what a body that is not an
// object should have been).
[[nodiscard]] std::expected<Message, json::Error> deserialize_message(std::string_view body);
// Reads a parsed value; faults carry no position.
[[nodiscard]] std::expected<Message, json::Error> message_from_value(const json::Value& value);

[[nodiscard]] json::Value message_to_value(const Message& message);
// The same, taking the message apart rather than copying what it holds.
[[nodiscard]] json::Value message_to_value(Message&& message);
[[nodiscard]] json::Value output_tokens_details_to_value(const OutputTokensDetails& details);

}  // namespace corvane::anthropic
