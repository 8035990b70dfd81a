// A chat-completions request answered as a stream of chunks: the failover
// walk carried on until a candidate's stream is open and has given its first
// chunk, the end, or a failure no other candidate is asked to cure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "client/plan.h"
#include "gateway/types/error.h"
#include "runtime/async_fwd.h"

namespace corvane {

class Client;
struct StreamState;
namespace openai {
struct CreateChatCompletionRequest;
}

// Sets `stream` to true, plans the names over the stream surfaces and runs
// open_stream_with_failover, under the failover deadline (opening and first
// read only) when there are two or more names.
runtime::Async<gateway::Result<std::unique_ptr<StreamState>>> chat_completions_stream(
    const Client& client, openai::CreateChatCompletionRequest request, ClockNow now = {});

// Tries the plan's candidates from its `next` on. `read_timeout_secs`: the
// longest wait for more of a body, none when absent.
runtime::Async<gateway::Result<std::unique_ptr<StreamState>>> open_stream_with_failover(
    const Client& client, const openai::CreateChatCompletionRequest& request, FailoverPlan& plan,
    std::optional<std::uint64_t> read_timeout_secs, ClockNow now = {});

}  // namespace corvane
