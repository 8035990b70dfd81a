// A chat-completions request answered with one whole reply, trying the
// request's candidates in turn.
#pragma once

#include "client/plan.h"
#include "gateway/types/error.h"
#include "runtime/async_fwd.h"

namespace corvane {

class Client;
namespace openai {
struct CreateChatCompletionRequest;
struct CreateChatCompletionResponse;
}  // namespace openai

// Refuses `stream: true`, plans the request's names over the whole-reply
// surfaces and runs complete_with_failover, under the failover deadline when
// there are two or more names. `now` reads the monotonic clock (tests set it).
runtime::Async<gateway::Result<openai::CreateChatCompletionResponse>> chat_completions(
    const Client& client, openai::CreateChatCompletionRequest request, ClockNow now = {});

// Tries the plan's candidates from its `next` on. The reply's `model` is the
// name the caller asked for. Each candidate is sent its own copy of
// `request`, except the plan's last, which no later candidate follows: it is
// sent `request` itself.
runtime::Async<gateway::Result<openai::CreateChatCompletionResponse>> complete_with_failover(
    const Client& client, openai::CreateChatCompletionRequest request, FailoverPlan& plan, ClockNow now = {});

}  // namespace corvane
