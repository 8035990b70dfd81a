// What both transports share: the POST to a provider's endpoint, built,
// authorised with the candidate's credential, and sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/types/error.h"
#include "protocol/http/client.h"
#include "runtime/async_fwd.h"

namespace corvane::auth {
class Credential;
}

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

// Lets `credential` (when there is one) add its header, then sends. The
// credential's failure is returned as it is and nothing is sent; a failure
// to exchange bytes before the response head is Error::Network. Any status
// is a response.
runtime::Async<gateway::Result<http::Response>> send_provider_request(const http::Client& http,
                                                                      std::string_view provider,
                                                                      const auth::Credential* credential,
                                                                      http::Request request);

}  // namespace corvane::protocol
