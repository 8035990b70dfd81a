#include "protocol/anthropic/messages/stream_reader.h"

#include <utility>

#include "gateway/types/error_classification.h"
#include "protocol/redact.h"
#include "runtime/async.h"

namespace corvane::protocol {

using gateway::Error;

MessagesStreamReader::MessagesStreamReader(http::Response body, std::string_view provider,
                                           std::optional<std::uint64_t> read_timeout_secs, bool include_usage,
                                           std::string secret)
    : events_(std::move(body), provider, read_timeout_secs, std::nullopt),
      status_{std::string(provider)},
      secret_(std::move(secret)) {
  state_.include_usage = include_usage;
}

Error MessagesStreamReader::error_event(const anthropic::MessageStreamEvent& event) const {
  if (secret_.empty()) return anthropic::stream_error_from_event(events_.provider(), event);
  // The event is classified as the body it was written to, so that body is
  // where an echoed credential has to go.
  std::string body;
  anthropic::write_stream_event(event, body);
  return gateway::classify_anthropic_error(events_.provider(), 200, redact_secret(std::move(body), secret_),
                                           std::nullopt, std::nullopt);
}

runtime::Async<gateway::Result<std::optional<gateway::GatewayChunk>>> MessagesStreamReader::next() {
  for (;;) {
    // message_stop and an error event end the stream without the body's end.
    if (status_.finished) co_return std::nullopt;
    auto data = co_await events_.next_data();
    if (!data) co_return std::unexpected(std::move(data.error()));
    if (!*data) co_return std::nullopt;
    auto event = anthropic::parse_stream_event(status_, **data);
    if (!event) {
      events_.fail();
      co_return std::unexpected(redact_decode_detail(std::move(event.error()), secret_));
    }
    if (event->index() == anthropic::MessageStreamEvent::Error) co_return std::unexpected(error_event(*event));
    if (auto chunk = anthropic::stream_event_to_chunk(std::move(*event), state_)) co_return std::move(*chunk);
  }
}

}  // namespace corvane::protocol
