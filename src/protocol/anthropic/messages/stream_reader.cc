/*
 * Pulls SSE data payloads from EventBody, parses each into a typed Anthropic stream event and
 * converts it to a neutral chunk, looping past events that yield none. status_ carries parsing
 * progress across calls, and state_ carries translation state such as whether usage was requested.
 * Every error returned goes through failure, which redacts the secrets.
 */
#include "protocol/anthropic/messages/stream_reader.h"

#include <utility>

#include "runtime/async.h"

namespace corvane::protocol {

using gateway::Error;

MessagesStreamReader::MessagesStreamReader(http::Response body, std::string_view provider,
                                           std::optional<std::uint64_t> read_timeout_secs, bool include_usage,
                                           Secrets secrets)
    : events_(std::move(body), provider, read_timeout_secs, std::nullopt),
      status_{std::string(provider)},
      secrets_(std::move(secrets)) {
  state_.include_usage = include_usage;
}

std::unexpected<Error> MessagesStreamReader::failure(Error error) const {
  return std::unexpected(secrets_.redact(std::move(error)));
}

runtime::Async<gateway::Result<std::optional<gateway::GatewayChunk>>> MessagesStreamReader::next() {
  for (;;) {
    // message_stop and an error event end the stream without the body's end.
    if (status_.finished) co_return std::nullopt;
    auto data = co_await events_.next_data();
    if (!data) co_return failure(std::move(data.error()));
    // An empty data result means the body's events are exhausted, which ends the stream without
    // error.
    if (!*data) co_return std::nullopt;
    auto event = anthropic::parse_stream_event(status_, **data);
    if (!event) {
      events_.fail();
      co_return failure(std::move(event.error()));
    }
    if (event->index() == anthropic::MessageStreamEvent::Error) {
      co_return failure(anthropic::stream_error_from_event(events_.provider(), *event));
    }
    // An event that translates to nothing loops back to read the next one.
    if (auto chunk = anthropic::stream_event_to_chunk(std::move(*event), state_)) co_return std::move(*chunk);
  }
}

}  // namespace corvane::protocol
