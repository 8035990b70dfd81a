// Keeping the credential sent to a provider out of what comes back from it.
//
// Providers sometimes quote the key or token they were given in an error body
// ("Incorrect API key provided: sk-..."). Such a body becomes an error message,
// a recorded attempt and a log event, so the secret is replaced before any of
// that happens.
#pragma once

#include <string>
#include <string_view>

#include "gateway/types/error.h"

namespace corvane::protocol {

inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with every occurrence of `secret` replaced by kRedacted; unchanged
// when `secret` is empty.
[[nodiscard]] std::string redact_secret(std::string text, std::string_view secret);

// `error` with `secret` taken out of a decode failure's detail, which may
// quote the payload that did not read; any other error is returned as it is.
[[nodiscard]] gateway::Error redact_decode_detail(gateway::Error error, std::string_view secret);

}  // namespace corvane::protocol
