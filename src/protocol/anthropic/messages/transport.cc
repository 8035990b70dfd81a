#include "protocol/anthropic/messages/transport.h"

#include <utility>

#include "gateway/anthropic/api/messages/request.h"
#include "protocol/provider_request.h"
#include "runtime/async.h"

namespace corvane::protocol {

runtime::Async<gateway::Result<http::Response>> send_messages(std::string_view provider, std::string_view base_url,
                                                              const auth::Credential* credential,
                                                              const http::Client& http,
                                                              const anthropic::CreateMessageRequest& request) {
  std::string body;
  request.write_json(body);
  std::vector<http::Header> headers = {{"anthropic-version", std::string(kAnthropicVersion), false}};
  auto built = build_provider_request(provider, base_url, kMessagesPath, std::move(headers), std::move(body));
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto send = send_provider_request(http, provider, credential, std::move(*built));
  co_return co_await std::move(send);
}

}  // namespace corvane::protocol
