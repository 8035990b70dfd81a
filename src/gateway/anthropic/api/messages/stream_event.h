// One event of a Messages stream: the JSON object of one data payload, tagged
// by `type`; an event of any other kind is kept whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "gateway/anthropic/api/messages/content_block.h"
#include "gateway/anthropic/api/messages/content_block_delta.h"
#include "gateway/anthropic/api/messages/message.h"
#include "gateway/types/error.h"
#include "json/record.h"
#include "json/tagged.h"

namespace corvane::anthropic {

struct MessageStartEvent {
  Message message;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "MessageStartEvent";
  static constexpr auto record_fields() { return std::tuple{json::required("message", &MessageStartEvent::message)}; }
  friend bool operator==(const MessageStartEvent&, const MessageStartEvent&) = default;
};

struct ContentBlockStartEvent {
  std::uint32_t index = 0;
  ContentBlock content_block;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ContentBlockStartEvent";
  static constexpr auto record_fields() {
    return std::tuple{json::required("index", &ContentBlockStartEvent::index),
                      json::required("content_block", &ContentBlockStartEvent::content_block)};
  }
  friend bool operator==(const ContentBlockStartEvent&, const ContentBlockStartEvent&) = default;
};

struct ContentBlockDeltaEvent {
  std::uint32_t index = 0;
  ContentBlockDelta delta;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ContentBlockDeltaEvent";
  static constexpr auto record_fields() {
    return std::tuple{json::required("index", &ContentBlockDeltaEvent::index),
                      json::required("delta", &ContentBlockDeltaEvent::delta)};
  }
  friend bool operator==(const ContentBlockDeltaEvent&, const ContentBlockDeltaEvent&) = default;
};

struct ContentBlockStopEvent {
  std::uint32_t index = 0;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ContentBlockStopEvent";
  static constexpr auto record_fields() { return std::tuple{json::required("index", &ContentBlockStopEvent::index)}; }
  friend bool operator==(const ContentBlockStopEvent&, const ContentBlockStopEvent&) = default;
};

struct MessageDelta {
  json::Tri<std::string> stop_reason;
  json::Tri<std::string> stop_sequence;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "MessageDelta";
  static constexpr auto record_fields() {
    return std::tuple{json::three_state("stop_reason", &MessageDelta::stop_reason),
                      json::three_state("stop_sequence", &MessageDelta::stop_sequence)};
  }
  friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};

struct MessageDeltaUsage {
  std::uint32_t output_tokens = 0;
  json::Tri<std::uint32_t> input_tokens;
  json::Tri<std::uint32_t> cache_creation_input_tokens;
  json::Tri<std::uint32_t> cache_read_input_tokens;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "MessageDeltaUsage";
  static constexpr auto record_fields() {
    using R = MessageDeltaUsage;
    return std::tuple{json::required("output_tokens", &R::output_tokens),
                      json::three_state("input_tokens", &R::input_tokens),
                      json::three_state("cache_creation_input_tokens", &R::cache_creation_input_tokens),
                      json::three_state("cache_read_input_tokens", &R::cache_read_input_tokens)};
  }
  friend bool operator==(const MessageDeltaUsage&, const MessageDeltaUsage&) = default;
};

struct MessageDeltaEvent {
  MessageDelta delta;
  MessageDeltaUsage usage;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "MessageDeltaEvent";
  static constexpr auto record_fields() {
    return std::tuple{json::required("delta", &MessageDeltaEvent::delta),
                      json::required("usage", &MessageDeltaEvent::usage)};
  }
  friend bool operator==(const MessageDeltaEvent&, const MessageDeltaEvent&) = default;
};

struct MessageStopEvent {
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "MessageStopEvent";
  static constexpr auto record_fields() { return std::tuple{}; }
  friend bool operator==(const MessageStopEvent&, const MessageStopEvent&) = default;
};

struct PingEvent {
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "PingEvent";
  static constexpr auto record_fields() { return std::tuple{}; }
  friend bool operator==(const PingEvent&, const PingEvent&) = default;
};

struct ErrorBody {
  std::string type;
  std::string message;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ErrorBody";
  static constexpr auto record_fields() {
    return std::tuple{json::required("type", &ErrorBody::type), json::required("message", &ErrorBody::message)};
  }
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

struct ErrorEvent {
  ErrorBody error;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ErrorEvent";
  static constexpr auto record_fields() { return std::tuple{json::required("error", &ErrorEvent::error)}; }
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

struct MessageStreamEvent
    : json::Tagged<MessageStartEvent, ContentBlockStartEvent, ContentBlockDeltaEvent, ContentBlockStopEvent,
                   MessageDeltaEvent, MessageStopEvent, PingEvent, ErrorEvent> {
  using Tagged::Tagged;
  using Tagged::operator=;
  enum Variant : std::size_t {
    MessageStart,
    ContentBlockStart,
    ContentBlockDelta,
    ContentBlockStop,
    MessageDelta,
    MessageStop,
    Ping,
    Error,
    Raw
  };
  static constexpr std::array<std::string_view, Raw> tags = {
      "message_start", "content_block_start", "content_block_delta", "content_block_stop",
      "message_delta", "message_stop",        "ping",                "error"};
};

// What a stream reader keeps of its stream for the event reader: the
// provider's name (for failures) and the two end flags, set in place.
struct StreamReaderStatus {
  std::string provider;
  bool failed = false;    // a payload did not read
  bool finished = false;  // a message_stop or error event was read
};

// Reads one data payload: one JSON value with only whitespace after it, then
// the event. Sets `finished` on a message_stop or error event and `failed` on
// any failure, which is Error::Decode naming the provider.
[[nodiscard]] gateway::Result<MessageStreamEvent> parse_stream_event(StreamReaderStatus& status,
                                                                     std::string_view data);

// Appends the event as compact JSON. Never fails.
void write_stream_event(const MessageStreamEvent& event, std::string& out);

// The Error an error event stands for: the event written out and classified as
// an Anthropic error body with HTTP status 200. Never fails.
[[nodiscard]] gateway::Error stream_error_from_event(std::string_view provider, const MessageStreamEvent& event);

}  // namespace corvane::anthropic
