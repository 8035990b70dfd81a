// The OpenAI-compatible transport: one rendered chat-completions request
// posted to "{base_url}/chat/completions".
#pragma once

#include <string_view>

#include "gateway/types/error.h"
#include "protocol/http/client.h"
#include "runtime/async_fwd.h"

namespace corvane::auth {
class Credential;
}
namespace corvane::openai {
struct CreateChatCompletionRequest;
}

namespace corvane::protocol {

inline constexpr std::string_view kChatCompletionsPath = "/chat/completions";

// Resolves once the response head is in, whatever its status; the body is
// left unread. Headers: "content-type", then the credential's.
runtime::Async<gateway::Result<http::Response>> send_chat_completions(
    std::string_view provider, std::string_view base_url, const auth::Credential* credential,
    const http::Client& http, const openai::CreateChatCompletionRequest& request);

}  // namespace corvane::protocol
