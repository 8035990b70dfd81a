/*
 * Opens a streamed chat completion by walking the plan's candidates under
 * run_failover_with_deadline. The walk stops at the first candidate that answers 2xx and whose
 * first read does not call for moving on. Each attempt sends its own clone of the request. A
 * failed send or a non-2xx reply becomes an AttemptFailure, tagged with the rule that decides
 * whether the next candidate is tried; otherwise the attempt builds a StreamState with a reader
 * for the candidate's protocol. The winning state, with its first item stored, leaves through
 * served, a local the attempt lambda captures by reference.
 */
#include "client/stream_failover.h"

#include <utility>

#include "client/candidate_request.h"
#include "client/client.h"
#include "client/failover.h"
#include "client/http_reply.h"
#include "client/stream_state.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "runtime/async.h"
#include "runtime/log.h"

// GCC 12 inlines Asio's coroutine-frame allocator (aligned_alloc) into these
// coroutines and then mistakes the frame's matching release for a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane {

using gateway::Error;

namespace {

// kBeforeOpen governs failures up to and including a non-2xx reply; kFirstRead, with its own set
// of kinds, governs an error from the stream's first read.
constexpr MoveOnRule kBeforeOpen{kFailoverKinds, "failover stream candidate failed, trying next"};
constexpr MoveOnRule kFirstRead{kFirstChunkFailoverKinds,
                                "failover stream candidate failed before its first chunk, trying next"};

// The reader takes the response and the secrets out of sent, so sent must not be used for them
// afterwards; only the Anthropic reader is also given include_usage.
StreamState::Reader open_reader(const Candidate& candidate, SentRequest& sent,
                                std::optional<std::uint64_t> read_timeout_secs) {
  if (candidate.protocol == Protocol::Anthropic) {
    return StreamState::Reader(std::in_place_type<protocol::MessagesStreamReader>, std::move(sent.response),
                               candidate.provider->name, read_timeout_secs, sent.include_usage,
                               std::move(sent.secrets));
  }
  return StreamState::Reader(std::in_place_type<protocol::ChatCompletionsStreamReader>, std::move(sent.response),
                             candidate.provider->name, read_timeout_secs, std::move(sent.secrets));
}

}  // namespace

runtime::Async<gateway::Result<std::unique_ptr<StreamState>>> open_stream_with_failover(
    const Client& client, const openai::CreateChatCompletionRequest& request, FailoverPlan& plan,
    std::optional<std::uint64_t> read_timeout_secs, ClockNow now) {
  std::unique_ptr<StreamState> served;
  const AttemptFn attempt = [&](const Candidate& candidate) -> runtime::Async<std::optional<AttemptFailure>> {
    auto send =
        send_to_candidate(client, candidate, request.clone(), Delivery::Stream, timer_deadline(plan, now));
    auto sent = co_await std::move(send);
    if (!sent) co_return AttemptFailure{std::move(sent.error()), &kBeforeOpen};
    const std::uint16_t status = sent->response.status();
    if (status < 200 || status > 299) {
      // A non-2xx reply is read whole so it can be classified; a failure to read it is redacted
      // with the sent secrets before it is reported.
      auto read = read_reply(std::move(sent->response), candidate.provider->name);
      auto reply = co_await std::move(read);
      if (!reply) co_return AttemptFailure{sent->secrets.redact(std::move(reply.error())), &kBeforeOpen};
      co_return AttemptFailure{classify_reply(candidate, std::move(*reply), sent->secrets), &kBeforeOpen};
    }
    auto state = std::make_unique<StreamState>(StreamState{open_reader(candidate, *sent, read_timeout_secs),
                                                           std::nullopt, candidate.key, {},
                                                           candidate.provider->name, unix_now()});
    auto first_read = read_stream_item(*state);
    StreamItem first = co_await std::move(first_read);
    // Only an error of a kind kFirstRead moves on for fails the attempt. A chunk, the end, or any
    // other error is kept as the first item, and the caller meets it on its first next-chunk call.
    if (const auto* error = std::get_if<Error>(&first); error != nullptr && kFirstRead.moves_on(error->kind())) {
      co_return AttemptFailure{std::move(std::get<Error>(first)), &kFirstRead};
    }
    state->first_item = std::move(first);
    log::info(log::target::client, "failover candidate serving (stream)", {{"candidate", candidate.key}});
    // served is set only by the attempt that succeeds, and returning nullopt ends the walk there.
    served = std::move(state);
    co_return std::nullopt;
  };
  auto loop = run_failover_with_deadline(plan, attempt, now);
  auto failure = co_await std::move(loop);
  // On failure served stays null, and the loop's error is the result.
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::move(served);
}

runtime::Async<gateway::Result<std::unique_ptr<StreamState>>> chat_completions_stream(
    const Client& client, openai::CreateChatCompletionRequest request, ClockNow now) {
  // stream is forced on, whatever the caller sent.
  request.stream = true;
  auto names = requested_models(request);
  if (!names) co_return std::unexpected(std::move(names.error()));
  auto planned = plan(client, std::move(*names), kStreamSurfaces, now);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  // The configured read timeout goes to the reader, which uses it for each later read as well, not
  // only the first.
  auto open = open_stream_with_failover(client, request, *planned, client.config().stream_read_timeout_secs,
                                        std::move(now));
  co_return co_await std::move(open);
}

}  // namespace corvane
