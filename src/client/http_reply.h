// A provider's whole HTTP reply, read off a response: status, body as text,
// and the two headers the error classification uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/types/error.h"
#include "runtime/async_fwd.h"

namespace corvane {

namespace http {
class Response;
}

struct HttpReply {
  std::uint16_t status = 0;
  // The whole body; bytes that are not UTF-8 are replaced by U+FFFD, so a
  // reply always yields text.
  std::string body;
  std::optional<std::uint64_t> retry_after;  // whole seconds
  std::optional<std::string> request_id;

  friend bool operator==(const HttpReply&, const HttpReply&) = default;
};

// Reads the rest of `response` whole. A failure while reading the body is
// Error::Network naming `provider`; any status is a reply.
runtime::Async<gateway::Result<HttpReply>> read_reply(http::Response response, std::string_view provider);

// "retry-after" as whole seconds: visible ASCII (or tab) only, trimmed, an
// optional "+", then decimal digits that fit 64 bits. Anything else (a date, a
// fraction, a sign, nothing) counts as no value.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept;

// The provider's request id: "x-request-id", else "request-id", each counting
// only when all its bytes are visible ASCII or tab. A present but empty
// "x-request-id" is the (empty) id.
[[nodiscard]] std::optional<std::string> pick_request_id(std::optional<std::string_view> x_request_id,
                                                         std::optional<std::string_view> request_id);

}  // namespace corvane
