#include "protocol/openai_compat/chat_completions/stream_reader.h"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/chunk_translation.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/types/error_classification.h"
#include "json/messages.h"
#include "json/reader.h"
#include "runtime/async.h"

namespace corvane::protocol {

using gateway::Error;

ChatCompletionsStreamReader::ChatCompletionsStreamReader(http::Response body, std::string_view provider,
                                                         std::optional<std::uint64_t> read_timeout_secs,
                                                         Secrets secrets)
    : events_(std::move(body), provider, read_timeout_secs, std::string("[DONE]")),
      secrets_(std::move(secrets)) {}

std::optional<Error> openai_stream_error(std::string_view provider, std::string_view data) {
  auto value = json::parse(data);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* error = value->as_object().find("error");
  if (error == nullptr || !error->is_object() || value->as_object().contains("choices")) return std::nullopt;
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
