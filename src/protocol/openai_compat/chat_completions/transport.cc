#include "protocol/openai_compat/chat_completions/transport.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "protocol/provider_request.h"
#include "runtime/async.h"

namespace corvane::protocol {

runtime::Async<gateway::Result<http::Response>> send_chat_completions(
    std::string_view provider, std::string_view base_url, const auth::Credential* credential,
    const http::Client& http, const openai::CreateChatCompletionRequest& request) {
  std::string body;
  request.write_json(body);
  auto built = build_provider_request(provider, base_url, kChatCompletionsPath, {}, std::move(body));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto send = send_provider_request(http, provider, credential, std::move(*built));
  co_return co_await std::move(send);
}

}  // namespace corvane::protocol
