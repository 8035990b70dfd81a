// What both transports share: the POST to a provider's endpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/types/error.h"
#include "protocol/http/client.h"

namespace corvane::protocol {

// `base_url` with every trailing "/" removed, then `path`, joined as plain
// text: whatever the base holds (a path, a query) stays in front.
[[nodiscard]] std::string join_url(std::string_view base_url, std::string_view path);

// The POST of `body` (JSON) to `base_url` + `path`, with `headers` first and
// "content-type" after them. A URL that does not parse or has no host is
// Error::Internal "could not build the {provider} request: {why}".
[[nodiscard]] gateway::Result<http::Request> build_provider_request(std::string_view provider,
                                                                    std::string_view base_url,
                                                                    std::string_view path,
                                                                    std::vector<http::Header> headers,
                                                                    std::string body);

}  // namespace corvane::protocol
