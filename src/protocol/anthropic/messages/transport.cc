/*
 * Builds the HTTP request for an Anthropic Messages call by rendering the request as JSON and
 * handing it, with the version header, to build_provider_request.
 */
#include "protocol/anthropic/messages/transport.h"

#include <utility>

#include "gateway/anthropic/api/messages/request.h"
#include "protocol/provider_request.h"

namespace corvane::protocol {

gateway::Result<http::Request> messages_request(std::string_view provider, std::string_view base_url,
                                                const anthropic::CreateMessageRequest& request) {
  std::string body;
  request.write_json(body);
  std::vector<http::Header> headers = {{"anthropic-version", std::string(kAnthropicVersion), false}};
  return build_provider_request(provider, base_url, kMessagesPath, std::move(headers), std::move(body));
}

}  // namespace corvane::protocol
