/*
 * Turns one chat-completions request into the provider POST: the request writes itself as JSON,
 * and the shared builder supplies the joined URL and the content-type header.
 */
#include "protocol/openai_compat/chat_completions/transport.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "protocol/provider_request.h"

namespace corvane::protocol {

gateway::Result<http::Request> chat_completions_request(std::string_view provider, std::string_view base_url,
                                                        const openai::CreateChatCompletionRequest& request) {
  std::string body;
  request.write_json(body);
  return build_provider_request(provider, base_url, kChatCompletionsPath, {}, std::move(body));
}

}  // namespace corvane::protocol
