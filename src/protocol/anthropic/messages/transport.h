// The Anthropic Messages transport: one rendered Messages request as the POST
// to "{base_url}/messages", with the API version header.
#pragma once

#include <string_view>

#include "gateway/types/error.h"
#include "protocol/http/client.h"

namespace corvane::anthropic {
struct CreateMessageRequest;
}

namespace corvane::protocol {

inline constexpr std::string_view kMessagesPath = "/messages";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The POST, with headers "anthropic-version" then "content-type": the
// caller's credential adds its own after them before it is sent.
[[nodiscard]] gateway::Result<http::Request> messages_request(std::string_view provider, std::string_view base_url,
                                                              const anthropic::CreateMessageRequest& request);

}  // namespace corvane::protocol
