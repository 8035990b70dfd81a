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
#include "protocol/redact.h"
#include "runtime/async_fwd.h"

namespace corvane::protocol {

class ChatCompletionsStreamReader {
 public:
  // `secrets`: what the request carried, kept out of every failure.
  ChatCompletionsStreamReader(http::Response body, std::string_view provider,
                              std::optional<std::uint64_t> read_timeout_secs, Secrets secrets = Secrets());

  // The next neutral chunk; nothing at the end; or the failure that ends the
  // stream, redacted.
  runtime::Async<gateway::Result<std::optional<gateway::GatewayChunk>>> next();

 private:
  // `error` redacted, as every failure leaves the reader.
  [[nodiscard]] std::unexpected<gateway::Error> failure(gateway::Error error) const;

  EventBody events_;
  Secrets secrets_;
};

// The provider's error, classified as written, when `data` is an error payload
// rather than a chunk.
[[nodiscard]] std::optional<gateway::Error> openai_stream_error(std::string_view provider,
                                                                std::string_view data);

}  // namespace corvane::protocol
