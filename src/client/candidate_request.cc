/*
 * Sends one request to a single failover candidate. send_to_candidate makes the caller's
 * OpenAI-shaped copy neutral under the candidate's upstream model name, renders it for the
 * candidate's protocol against the URL from base_url_for, and checks its stream flag against the
 * wanted delivery. It then passes the built HTTP request to send_provider_request, which lets the
 * credential authorize it, sends it and returns the response head with the secrets it carried.
 * classify_reply later turns a non-2xx reply into an error and redacts it with those secrets.
 */
#include "client/candidate_request.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/credential.h"
#include "client/client.h"
#include "gateway/anthropic/api/messages/openai_only_params.h"
#include "gateway/anthropic/api/messages/request_translation.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/request_translation.h"
#include "gateway/types/error_classification.h"
#include "protocol/anthropic/messages/transport.h"
#include "protocol/openai_compat/chat_completions/transport.h"
#include "runtime/async.h"

namespace corvane {

using gateway::Error;

// The configured base_url wins only when a providers section exists, names this provider and sets
// base_url; any missing link falls back to the roster's URL. The view points into the stored
// string, not a copy.
std::string_view base_url_for(const Client& client, const Candidate& candidate) {
  if (const auto& providers = client.config().providers) {
    const ProviderConfig* settings = providers->find(candidate.provider->name);
    if (settings != nullptr && settings->base_url) return *settings->base_url;
  }
  return candidate.provider->base_url;
}

std::uint64_t unix_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock set before the epoch gives a negative count; clamping it to 0 keeps the
  // unsigned cast from wrapping to a huge time.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// OpenAiCompat replies are read as OpenAI error bodies; every other protocol as Anthropic's. The
// reply is taken by value so its request_id can be moved into the error.
gateway::Error classify_reply(const Candidate& candidate, HttpReply reply, const protocol::Secrets& secrets) {
  const std::string_view provider = candidate.provider->name;
  return secrets.redact(candidate.protocol == Protocol::OpenAiCompat
                            ? gateway::classify_openai_error(provider, reply.status, reply.body,
                                                             reply.retry_after, std::move(reply.request_id))
                            : gateway::classify_anthropic_error(provider, reply.status, reply.body,
                                                                reply.retry_after,
                                                                std::move(reply.request_id)));
}

runtime::Async<gateway::Result<SentRequest>> send_provider_request(const http::Client& http,
                                                                   std::string_view provider,
                                                                   const auth::Credential* credential,
                                                                   http::Request request,
                                                                   MonotonicClock::time_point deadline) {
  protocol::Secrets secrets;
  // libcurl sends the user information of the URL and of the proxy as Basic
  // credentials, whatever the roster's `auth`: a server or proxy refusing
  // them may quote them back.
  secrets.add_sent_with(http, request.url);
  // The exchange's time limit counts from here: a wait for a token is part of it.
  request.started = MonotonicClock::now();
  if (credential != nullptr) {
    // The credential gets the call's deadline and the client's own timeout; on failure its error
    // is returned unchanged and nothing is sent.
    auto authorize = credential->authorize(std::move(request), deadline, http.options().timeout);
    auto authorized = co_await std::move(authorize);
    if (!authorized) co_return std::unexpected(std::move(authorized.error()));
    request = std::move(authorized->request);
    // The header's secret joins the set only after authorization succeeds, so the send failure
    // below and every later reply error are redacted of it.
    secrets.add(authorized->secret);
  }
  auto send = http.send(std::move(request));
  auto response = co_await std::move(send);
  // Only a failure to get a response head lands here, as Error::Network with the provider name and
  // the client's code. Any HTTP status, 4xx and 5xx included, counts as success.
  if (!response) {
    co_return std::unexpected(secrets.redact(Error(Error::Network{
        std::string(provider), {response.error().code, std::move(response.error().message)}})));
  }
  co_return SentRequest{std::move(*response), std::move(secrets)};
}

namespace {

// The rendered request must ask for what the caller asked for: a stream, or one whole reply.
std::optional<Error> stream_flag_fault(bool streamed, Delivery delivery, std::string_view pieces) {
  // For example, WholeReply with stream: true rendered for OpenAI yields "stream: true asks for
  // chunks; a whole reply cannot carry them". A rendered stream left unset counts as false.
  if (delivery == Delivery::WholeReply && streamed) {
    return Error::InvalidInput{"stream: true asks for " + std::string(pieces) +
                               "; a whole reply cannot carry them"};
  }
  if (delivery == Delivery::Stream && !streamed)
    return Error::InvalidInput{"a streamed request must carry stream: true"};
  return std::nullopt;
}

}  // namespace

runtime::Async<gateway::Result<SentRequest>> send_to_candidate(const Client& client,
                                                               const Candidate& candidate,
                                                               openai::CreateChatCompletionRequest copy,
                                                               Delivery delivery,
                                                               MonotonicClock::time_point deadline) {
  const std::string_view provider = candidate.provider->name;
  gateway::GatewayRequest neutral = openai::gateway_request_from_openai(
      std::move(copy), candidate.model->model, gateway::KeepSnapshot::No);
  const std::string_view base_url = base_url_for(client, candidate);
  // Read before the OpenAI branch moves `neutral` into rendering, and set on the result only after
  // a successful send.
  const bool include_usage = neutral.include_usage.value_or(false);

  std::optional<gateway::Result<http::Request>> built;
  if (candidate.protocol == Protocol::OpenAiCompat) {
    auto rendered = openai::render_openai_request(std::move(neutral), provider);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    if (auto fault = stream_flag_fault(rendered->stream.value_or(false), delivery, "chunks")) {
      co_return std::unexpected(std::move(*fault));
    }
    built = protocol::chat_completions_request(provider, base_url, *rendered);
  } else {
    // The Anthropic path refuses OpenAI-only parameters before rendering and caps output with the
    // model's max_output_tokens. It passes `neutral` by reference, not moved.
    if (auto refused = anthropic::refuse_openai_only_params(neutral); !refused) {
      co_return std::unexpected(std::move(refused.error()));
    }
    auto rendered = anthropic::render_messages_request(neutral, provider,
                                                       candidate.model->capabilities.max_output_tokens);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    if (auto fault = stream_flag_fault(rendered->stream.value_or(false), delivery, "events")) {
      co_return std::unexpected(std::move(*fault));
    }
    built = protocol::messages_request(provider, base_url, *rendered);
  }
  // `built` is always set by one branch; this checks the request builder's own failure inside it.
  if (!*built) co_return std::unexpected(std::move(built->error()));
  auto send =
      send_provider_request(*client.http(), provider, candidate.credential, std::move(**built), deadline);
  auto sent = co_await std::move(send);
  if (sent) sent->include_usage = include_usage;
  co_return sent;
}

}  // namespace corvane
