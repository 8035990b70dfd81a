// The body of a streamed reply read as server-sent events, one event's data
// at a time, under an optional limit on each wait for bytes.
//
// Both stream readers sit on this: it owns the response body and its framing,
// decides when the body has failed, stalled or ended too soon, and after any
// failure gives only the end. Body bytes are read only while a caller waits
// for an event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/types/error.h"
#include "protocol/http/client.h"
#include "protocol/sse.h"
#include "runtime/async_fwd.h"

namespace corvane::protocol {

class EventBody {
 public:
  // `provider` names the stream in errors and must outlive the reader (an
  // interned roster name does). `read_timeout_secs`: the longest wait for
  // more bytes, none when absent. `sentinel`: the data that ends the stream.
  EventBody(http::Response body, std::string_view provider, std::optional<std::uint64_t> read_timeout_secs,
            std::optional<std::string> sentinel);
  EventBody(EventBody&&) noexcept;
  EventBody& operator=(EventBody&&) noexcept;
  ~EventBody();

  // The data of the next event; nothing once the stream has ended (the
  // sentinel, or any failure before); or the failure that ends it:
  // Error::Decode for a line that is not UTF-8, Error::Network when the body
  // fails or an event grows past protocol::kMaxEventBytes unfinished,
  // Error::StreamStalled when no bytes came in time (only a wait for bytes
  // counts: the transfer runs whenever a read waits),
  // Error::StreamTruncated when the body ended without the end mark. A last
  // event whose blank line never came is still delivered before that.
  runtime::Async<gateway::Result<std::optional<std::string>>> next_data();

  // Marks the stream failed (its reader found the data bad): only the end follows.
  void fail() noexcept { failed_ = true; }
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] std::string_view provider() const noexcept { return provider_; }

 private:
  gateway::Result<std::optional<std::string>> failure(gateway::Error error) noexcept;

  http::Response body_;
  SseReader sse_;
  std::string_view provider_;
  std::optional<std::uint64_t> read_timeout_secs_;
  bool failed_ = false;
  bool body_ended_ = false;
};

}  // namespace corvane::protocol
