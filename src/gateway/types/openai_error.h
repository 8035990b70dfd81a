// The wire error record: how every Error that leaves the library is written
// for callers, shaped like an OpenAI error reply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/types/error.h"

namespace corvane::gateway {

// The class of a record, derived from its HTTP status; written by its name.
enum class ErrorClass : std::uint8_t {
  ApiConnection,
  ApiStatus,
  BadRequest,
  Authentication,
  PermissionDenied,
  NotFound,
  Conflict,
  UnprocessableEntity,
  RateLimit,
  InternalServer,
};

// "api_connection", "bad_request", ...
[[nodiscard]] std::string_view error_class_name(ErrorClass c) noexcept;
// No status is a connection failure; 4xx statuses with a class of their own
// have it; any other status below 500 is api_status; 500 and above internal_server.
[[nodiscard]] ErrorClass error_class_for(std::optional<std::uint16_t> status) noexcept;

struct OpenAiError {
  std::string message;  // the Error's display text
  std::string type;
  std::optional<std::string> param;  // always absent in this system
  std::optional<std::string> code;
  // Reply headers worth passing on ("retry-after", "x-request-id"), in key order;
  // only the provider kinds have any.
  std::map<std::string, std::string> headers;
  std::optional<std::uint16_t> status;  // none for a connection failure
  ErrorClass error_class = ErrorClass::ApiConnection;

  [[nodiscard]] static OpenAiError from_error(const Error& error);

  // Compact JSON, members always all present and in this order: "class",
  // "status", "headers", "error" {"message", "type", "param", "code"}.
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const OpenAiError&, const OpenAiError&) = default;
};

}  // namespace corvane::gateway
