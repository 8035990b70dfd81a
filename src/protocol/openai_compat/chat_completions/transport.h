// The OpenAI-compatible transport: one rendered chat-completions request as
// the POST to "{base_url}/chat/completions".
#pragma once

#include <string_view>

#include "gateway/types/error.h"
#include "protocol/http/client.h"

namespace corvane::openai {
struct CreateChatCompletionRequest;
}

namespace corvane::protocol {

inline constexpr std::string_view kChatCompletionsPath = "/chat/completions";

// The POST, with "content-type" its one header: the caller's credential adds
// its own before it is sent.
[[nodiscard]] gateway::Result<http::Request> chat_completions_request(
    std::string_view provider, std::string_view base_url, const openai::CreateChatCompletionRequest& request);

}  // namespace corvane::protocol
