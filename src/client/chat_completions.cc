#include "client/chat_completions.h"

#include <utility>

#include "client/candidate_request.h"
#include "client/client.h"
#include "client/failover.h"
#include "client/http_reply.h"
#include "gateway/anthropic/api/messages/message.h"
#include "gateway/anthropic/api/messages/reply_translation.h"
#include "gateway/openai_compat/api/chat_completions/reply_translation.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "runtime/async.h"
#include "runtime/log.h"

// GCC 12 inlines Asio's coroutine-frame allocator (aligned_alloc) into these
// coroutines and then mistakes the frame's matching release for a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane {

using gateway::Error;
using openai::CreateChatCompletionResponse;

namespace {

constexpr MoveOnRule kMoveOn{kFailoverKinds, "failover candidate failed, trying next"};

// The provider's 2xx body read as its reply record and made neutral. Each
// stage is freed once the next is built (the body once read), and no snapshot
// of the wire record is kept: rendering never looks at it. So a reply of many
// small elements does not hold every form of itself at once.
gateway::Result<gateway::GatewayResponse> read_success(const Candidate& candidate, std::string body) {
  const std::string_view provider = candidate.provider->name;
  const auto decode_failure = [&](const json::Error& error) {
    return std::unexpected(Error(Error::Decode{std::string(provider), error.to_string()}));
  };
  gateway::GatewayResponse neutral;
  if (candidate.protocol == Protocol::OpenAiCompat) {
    auto record = CreateChatCompletionResponse::read_json(body);
    std::string().swap(body);
    if (!record) return decode_failure(record.error());
    neutral = openai::gateway_response_from_openai(std::move(*record), gateway::KeepSnapshot::No);
  } else {
    auto record = anthropic::deserialize_message(body);
    std::string().swap(body);
    if (!record) return decode_failure(record.error());
    neutral = anthropic::message_to_response(std::move(*record), gateway::KeepSnapshot::No);
  }
  return neutral;
}

}  // namespace

runtime::Async<gateway::Result<CreateChatCompletionResponse>> complete_with_failover(
    const Client& client, openai::CreateChatCompletionRequest request, FailoverPlan& plan, ClockNow now) {
  std::optional<CreateChatCompletionResponse> served;
  const AttemptFn attempt = [&](const Candidate& candidate) -> runtime::Async<std::optional<AttemptFailure>> {
    // The loop has moved `next` past this candidate: none left means this is the last.
    const bool last = plan.next >= plan.chain.size();
    auto send = send_to_candidate(client, candidate, last ? std::move(request) : request.clone(),
                                  Delivery::WholeReply, timer_deadline(plan, now));
    auto sent = co_await std::move(send);
    if (!sent) co_return AttemptFailure{std::move(sent.error()), &kMoveOn};
    const std::string_view provider = candidate.provider->name;
    auto read = read_reply(std::move(sent->response), provider);
    auto reply = co_await std::move(read);
    if (!reply) co_return AttemptFailure{sent->secrets.redact(std::move(reply.error())), &kMoveOn};
    const std::uint64_t arrived = unix_now();
    if (reply->status < 200 || reply->status > 299) {
      co_return AttemptFailure{classify_reply(candidate, std::move(*reply), sent->secrets), &kMoveOn};
    }
    auto neutral = read_success(candidate, std::move(reply->body));
    if (!neutral) co_return AttemptFailure{sent->secrets.redact(std::move(neutral.error())), &kMoveOn};
    served = openai::render_openai_response(std::move(*neutral), provider, arrived);
    served->model = candidate.key;
    log::info(log::target::client, "failover candidate serving", {{"candidate", candidate.key}});
    co_return std::nullopt;
  };
  auto loop = run_failover_with_deadline(plan, attempt, now);
  auto failure = co_await std::move(loop);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::move(*served);
}

runtime::Async<gateway::Result<CreateChatCompletionResponse>> chat_completions(
    const Client& client, openai::CreateChatCompletionRequest request, ClockNow now) {
  if (request.stream.value_or(false)) {
    co_return std::unexpected(
        Error(Error::InvalidInput{"stream: true asks for chunks; call chat_completions_stream"}));
  }
  auto names = requested_models(request);
  if (!names) co_return std::unexpected(std::move(names.error()));
  auto planned = plan(client, std::move(*names), kWholeReplySurfaces, now);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  auto loop = complete_with_failover(client, std::move(request), *planned, std::move(now));
  co_return co_await std::move(loop);
}

}  // namespace corvane
