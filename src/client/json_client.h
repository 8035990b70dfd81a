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

#include "client/open_stream.h"
#include "runtime/async_fwd.h"

namespace corvane {

class Client;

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
// calls on one stream are served one at a time, in the order they were made:
// a call takes its place in line when it is made, on the calling thread, and
// keeps it however late and on whichever thread its coroutine starts. A
// coroutine dropped unstarted or cancelled gives its place up.
runtime::Async<ChunkText> next_chunk(std::shared_ptr<OpenStream> stream);

// A next-chunk outcome for a caller that may still turn it down, as an asyncio
// caller whose Future is cancelled, or whose loop closes or stops, before the
// Future takes it. The read has ended, but the next read on the stream waits
// for the decision (see OpenStream), and serves the outcome first when it
// comes back. One neither kept nor given back when this is destroyed goes
// back.
class HandOff {
 public:
  HandOff(std::shared_ptr<OpenStream> stream, ChunkText outcome);
  HandOff(HandOff&&) noexcept = default;
  HandOff& operator=(HandOff&&) = delete;
  ~HandOff() { give_back(); }

  [[nodiscard]] const ChunkText& outcome() const noexcept { return *outcome_; }
  // Whether this side has yet to decide.
  [[nodiscard]] bool open() const noexcept { return stream_ != nullptr; }
  // The caller takes it: true, and later reads go on after it; false when
  // the stream took it back first, for another call.
  bool keep() noexcept;
  // Back to the head of the stream, for the next read of either form.
  void give_back() noexcept;

 private:
  std::shared_ptr<OpenStream> stream_;  // null once decided
  std::shared_ptr<const ChunkText> outcome_;
};

// next_chunk, handing its outcome off until the caller keeps it.
runtime::Async<HandOff> next_hand_off(std::shared_ptr<OpenStream> stream);

}  // namespace json_client
}  // namespace corvane
