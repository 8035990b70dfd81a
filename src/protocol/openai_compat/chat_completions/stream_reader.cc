#include "protocol/openai_compat/chat_completions/stream_reader.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/chunk_translation.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/types/error_classification.h"
#include "gateway/types/limits.h"
#include "json/hold_budget.h"
#include "json/messages.h"
#include "json/record.h"
#include "runtime/async.h"

namespace corvane::protocol {

using gateway::Error;

ChatCompletionsStreamReader::ChatCompletionsStreamReader(http::Response body, std::string_view provider,
                                                         std::optional<std::uint64_t> read_timeout_secs,
                                                         Secrets secrets)
    : events_(std::move(body), provider, read_timeout_secs, std::string("[DONE]")),
      secrets_(std::move(secrets)) {}

std::optional<Error> openai_stream_error(std::string_view provider, std::string_view data) {
  // Only the top level is looked at here: what it holds stays text, and what
  // reading it holds is bounded as a chunk's is.
  const json::HoldBudget budget(gateway::kReplyHold);
  auto value = json::from_json<json::Value>(data, json::Nested::KeptText);
  const json::Object* top = value ? value->if_object() : nullptr;
  if (budget.exceeded() || top == nullptr) return std::nullopt;
  const json::Value* error = top->find("error");
  if (error == nullptr || !error->is_object() || top->contains("choices")) return std::nullopt;
  return gateway::classify_openai_error(provider, 200, data, std::nullopt, std::nullopt);
}

std::unexpected<Error> ChatCompletionsStreamReader::failure(Error error) const {
  return std::unexpected(secrets_.redact(std::move(error)));
}

runtime::Async<gateway::Result<std::optional<gateway::GatewayChunk>>> ChatCompletionsStreamReader::next() {
  auto data = co_await events_.next_data();
  if (!data) co_return failure(std::move(data.error()));
  if (!*data) co_return std::nullopt;
  auto chunk = openai::CreateChatCompletionStreamResponse::from_json(events_.provider(), **data);
  if (chunk) {
    // The payload is freed once read, and the chunk is only rendered for the
    // caller, which never reads a snapshot.
    std::string().swap(**data);
    co_return openai::gateway_chunk_from_openai(std::move(*chunk), gateway::KeepSnapshot::No);
  }
  events_.fail();
  // A payload that does not read as a chunk may be the provider's error; only
  // then is it worth a second look. One refused for a list past its limit
  // (choices, or a list inside one) holds `choices`, so it is none, and
  // reading it whole again would hold every element as a value. So is one
  // refused for what its lists and objects would hold in all, which a
  // second reading would hold again.
  const gateway::Error::Decode* decode = chunk.error().get_if<gateway::Error::Decode>();
  if (decode && json::messages::is_past_a_limit(decode->detail)) {
    co_return failure(std::move(chunk.error()));
  }
  if (auto error = openai_stream_error(events_.provider(), **data)) co_return failure(std::move(*error));
  co_return failure(std::move(chunk.error()));
}

}  // namespace corvane::protocol
