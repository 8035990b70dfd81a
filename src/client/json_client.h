// The three JSON-text operations the Python binding calls: a whole reply, an
// open stream, and the next chunk of an open stream.
//
// Each takes owned text and gives back owned text: the reply or chunk as
// compact JSON, or, for any failure, the wire-format error record (the JSON
// the binding raises as CorvaneNativeError). Nothing here throws for a
// failure of the request; cancelling a coroutine (Asio cancellation)
// abandons the exchange in flight.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/async_fwd.h"

namespace corvane {

class Client;
class OpenStream;

namespace json_client {

// Ok: the reply JSON text. Error: the wire-format error JSON text.
runtime::Async<std::expected<std::string, std::string>> chat_completions(std::shared_ptr<const Client> client,
                                                                         std::string request_json);

// Ok: the open stream, its first read already done. Error: the wire-format
// error JSON text.
runtime::Async<std::expected<std::shared_ptr<OpenStream>, std::string>> chat_completions_stream(
    std::shared_ptr<const Client> client, std::string request_json);

// Ok(text): the next chunk. Ok(nullopt): the stream has ended (also every call
// after one that failed). Error: the wire-format error JSON text. Concurrent
// calls on one stream are served one at a time, in arrival order.
runtime::Async<std::expected<std::optional<std::string>, std::string>> next_chunk(
    std::shared_ptr<OpenStream> stream);

}  // namespace json_client
}  // namespace corvane
