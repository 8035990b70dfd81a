// An Anthropic Messages stream, read one neutral chunk at a time.
//
// Each event's data is one typed event (its kind is the JSON member "type";
// the SSE event lines are not needed). The stream ends cleanly at
// message_stop; an error event is the provider's failure, classified like an
// error body with status 200, and ends the stream too. Events that carry
// nothing for the caller (ping, a block's start or stop) are passed over.
// After any failure only the end follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/anthropic/api/messages/stream_event.h"
#include "gateway/anthropic/api/messages/stream_translation.h"
#include "gateway/types/error.h"
#include "gateway/types/response.h"
#include "protocol/event_body.h"
#include "protocol/redact.h"
#include "runtime/async_fwd.h"

namespace corvane::protocol {

class MessagesStreamReader {
 public:
  // `include_usage`: the caller asked for a usage chunk. `secrets`: what the
  // request carried, kept out of every failure.
  MessagesStreamReader(http::Response body, std::string_view provider,
                       std::optional<std::uint64_t> read_timeout_secs, bool include_usage,
                       Secrets secrets = Secrets());

  // The next neutral chunk; nothing at the end; or the failure that ends the
  // stream, redacted.
  runtime::Async<gateway::Result<std::optional<gateway::GatewayChunk>>> next();

 private:
  // `error` redacted, as every failure leaves the reader.
  [[nodiscard]] std::unexpected<gateway::Error> failure(gateway::Error error) const;

  EventBody events_;
  anthropic::StreamReaderStatus status_;
  anthropic::MessageStreamState state_;
  Secrets secrets_;
};

}  // namespace corvane::protocol
