// An OpenAI-compatible chat-completions stream, read one chunk at a time.
//
// Each event's data is one chat.completion.chunk until the data "[DONE]".
// Some providers end a stream with an error instead ({"error": {...}}, with
// or without an "event: error" line): such a payload (an object holding an
// `error` object and no `choices`) is the provider's failure, classified like
// an error body with status 200. After any failure only the end follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/types/error.h"
#include "gateway/types/response.h"
#include "protocol/event_body.h"
#include "runtime/async_fwd.h"

namespace corvane::protocol {

class ChatCompletionsStreamReader {
 public:
  // `secret`: the credential the request carried, kept out of error payloads.
  ChatCompletionsStreamReader(http::Response body, std::string_view provider,
                              std::optional<std::uint64_t> read_timeout_secs, std::string secret = {});

  // The next neutral chunk; nothing at the end; or the failure that ends the stream.
  runtime::Async<gateway::Result<std::optional<gateway::GatewayChunk>>> next();

 private:
  EventBody events_;
  std::string secret_;
};

// The provider's error when `data` is an error payload rather than a chunk.
[[nodiscard]] std::optional<gateway::Error> openai_stream_error(std::string_view provider, std::string_view data,
                                                                std::string_view secret);

}  // namespace corvane::protocol
