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
#include "protocol/redact.h"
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

// A request on the wire: the response head, and what the request carried.
struct SentRequest {
  http::Response response;
  // The secret the credential header carried, taken as the header was set,
  // and the user information libcurl sent: every failure this exchange
  // yields is redacted with them.
  protocol::Secrets secrets;
  // The caller asked for a usage chunk (stream_options.include_usage).
  bool include_usage = false;
};

// The provider's base URL: the configuration's `base_url` for it when given,
// else the roster's.
[[nodiscard]] std::string_view base_url_for(const Client& client, const Candidate& candidate);

// Lets `credential` (when there is one) add its header to `request`, then
// sends it. The credential's failure is returned as it is and nothing is
// sent; so is a wait for a token still going on at the call's `deadline`
// (Error::Network naming the token source). A failure to exchange bytes
// before the response head is Error::Network, redacted. Any status is a
// response.
runtime::Async<gateway::Result<SentRequest>> send_provider_request(const http::Client& http,
                                                                   std::string_view provider,
                                                                   const auth::Credential* credential,
                                                                   http::Request request,
                                                                   MonotonicClock::time_point deadline);

// Makes the candidate's own copy of the caller's request neutral with the
// candidate's upstream model name, renders it for the candidate's protocol
// (refusing what that protocol cannot carry, and a stream flag that does not
// match `delivery`) and sends it, its credential waiting for a token until
// the call's `deadline` at the latest. Each step consumes the one before, so
// the request is held once at a time on its way to the body.
runtime::Async<gateway::Result<SentRequest>> send_to_candidate(const Client& client,
                                                               const Candidate& candidate,
                                                               openai::CreateChatCompletionRequest copy,
                                                               Delivery delivery,
                                                               MonotonicClock::time_point deadline);

// A non-2xx reply classified by the candidate's protocol as the provider
// wrote it, then redacted with what the request carried.
[[nodiscard]] gateway::Error classify_reply(const Candidate& candidate, HttpReply reply,
                                            const protocol::Secrets& secrets);

// Unix seconds now: the creation time of a reply or stream whose provider gave none.
[[nodiscard]] std::uint64_t unix_now() noexcept;

}  // namespace corvane
