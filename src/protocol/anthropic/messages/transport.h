// The Anthropic Messages transport: one rendered Messages request posted to
// "{base_url}/messages" with the API version header.
#pragma once

#include <string_view>

#include "gateway/types/error.h"
#include "protocol/http/client.h"
#include "runtime/async_fwd.h"

namespace corvane::auth {
class Credential;
}
namespace corvane::anthropic {
struct CreateMessageRequest;
}

namespace corvane::protocol {

inline constexpr std::string_view kMessagesPath = "/messages";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Resolves once the response head is in, whatever its status; the body is
// left unread. Headers: "anthropic-version", "content-type", then the credential's.
runtime::Async<gateway::Result<http::Response>> send_messages(std::string_view provider, std::string_view base_url,
                                                              const auth::Credential* credential,
                                                              const http::Client& http,
                                                              const anthropic::CreateMessageRequest& request);

}  // namespace corvane::protocol
