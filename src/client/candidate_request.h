// Sending the caller's request to one failover candidate: the steps both
// failover paths take for each candidate before they read the response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/http_reply.h"
#include "client/plan.h"
#include "gateway/types/error.h"
#include "protocol/http/client.h"
#include "runtime/async_fwd.h"

namespace corvane {

class Client;
namespace auth {
class Credential;
}
namespace openai {
struct CreateChatCompletionRequest;
}

enum class Delivery : std::uint8_t { WholeReply, Stream };

struct SentRequest {
  http::Response response;
  // The credential as sent, to keep it out of what the provider answers.
  std::string secret;
  // The caller asked for a usage chunk (stream_options.include_usage).
  bool include_usage = false;
};

// The provider's base URL: the configuration's `base_url` for it when given,
// else the roster's.
[[nodiscard]] std::string_view base_url_for(const Client& client, const Candidate& candidate);

// Lets `credential` (when there is one) add its header to `request`, then
// sends it. The credential's failure is returned as it is and nothing is
// sent; a failure to exchange bytes before the response head is
// Error::Network. Any status is a response.
runtime::Async<gateway::Result<http::Response>> send_provider_request(const http::Client& http,
                                                                      std::string_view provider,
                                                                      const auth::Credential* credential,
                                                                      http::Request request);

// Makes the candidate's own copy of the caller's request neutral with the
// candidate's upstream model name, renders it for the candidate's protocol
// (refusing what that protocol cannot carry, and a stream flag that does not
// match `delivery`) and sends it. Each step consumes the one before, so the
// request is held once at a time on its way to the body.
runtime::Async<gateway::Result<SentRequest>> send_to_candidate(const Client& client,
                                                               const Candidate& candidate,
                                                               openai::CreateChatCompletionRequest copy,
                                                               Delivery delivery);

// A non-2xx reply classified by the candidate's protocol, with the
// credential the request carried taken out of its body first.
[[nodiscard]] gateway::Error classify_reply(const Candidate& candidate, HttpReply reply,
                                            std::string_view secret);

// `text` with the credential the request carried replaced, in an error body
// or a failure's text.
[[nodiscard]] std::string redact_reply_text(std::string text, std::string_view secret);

// Unix seconds now: the creation time of a reply or stream whose provider gave none.
[[nodiscard]] std::uint64_t unix_now() noexcept;

}  // namespace corvane
