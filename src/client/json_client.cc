#include "client/json_client.h"

#include <utility>

#include "client/chat_completions.h"
#include "client/client.h"
#include "client/open_stream.h"
#include "client/stream_failover.h"
#include "client/stream_state.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "runtime/async.h"

// GCC 12 inlines Asio's coroutine-frame allocator (aligned_alloc) into these
// coroutines and then mistakes the frame's matching release for a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::json_client {

namespace {

constexpr std::size_t kInitialTextRoom = 128;

// Frees the request text once it has been read: assigning an empty string
// would keep the text's buffer, which is as large as the request.
void release(std::string& text) noexcept { std::string().swap(text); }

template <class Record>
std::string write_record(const Record& record) {
  std::string out;
  out.reserve(kInitialTextRoom);
  record.write_json(out);
  return out;
}

}  // namespace

runtime::Async<std::expected<std::string, std::string>> chat_completions(std::shared_ptr<const Client> client,
                                                                         std::string request_json) {
  auto request = openai::CreateChatCompletionRequest::from_json(request_json);
  release(request_json);
  if (!request) co_return std::unexpected(request.error().to_wire_json());
  auto answer = corvane::chat_completions(*client, std::move(*request));
  auto reply = co_await std::move(answer);
  if (!reply) co_return std::unexpected(reply.error().to_wire_json());
  co_return write_record(*reply);
}

runtime::Async<std::expected<std::shared_ptr<OpenStream>, std::string>> chat_completions_stream(
    std::shared_ptr<const Client> client, std::string request_json) {
  auto request = openai::CreateChatCompletionRequest::from_json(request_json);
  release(request_json);
  if (!request) co_return std::unexpected(request.error().to_wire_json());
  auto open = corvane::chat_completions_stream(*client, std::move(*request));
  auto state = co_await std::move(open);
  if (!state) co_return std::unexpected(state.error().to_wire_json());
  co_return std::make_shared<OpenStream>(std::move(*state));
}

HeldChunk::HeldChunk(std::shared_ptr<OpenStream> stream, runtime::FairMutex::Guard guard, ChunkText outcome)
    : stream_(std::move(stream)), guard_(std::move(guard)), outcome_(std::move(outcome)) {}

ChunkText HeldChunk::keep() {
  stream_.reset();
  guard_.reset();
  return std::move(outcome_);
}

void HeldChunk::put_back() noexcept {
  if (!stream_) return;
  stream_->put_back().emplace(std::move(outcome_));
  guard_.reset();
  stream_.reset();
}

runtime::Async<HeldChunk> next_held_chunk(std::shared_ptr<OpenStream> stream) {
  auto lock = stream->mutex().lock();
  runtime::FairMutex::Guard guard = co_await std::move(lock);
  if (auto returned = std::exchange(stream->put_back(), std::nullopt)) {
    co_return HeldChunk(std::move(stream), std::move(guard), std::move(*returned));
  }
  StreamState& state = stream->state();
  std::optional<StreamItem> item = std::exchange(state.first_item, std::nullopt);
  if (!item) {
    auto read = read_stream_item(state);
    item.emplace(co_await std::move(read));
  }
  ChunkText outcome = std::nullopt;
  if (auto* chunk = std::get_if<openai::CreateChatCompletionStreamResponse>(&*item)) {
    outcome = write_record(*chunk);
  } else if (auto* error = std::get_if<gateway::Error>(&*item)) {
    outcome = std::unexpected(error->to_wire_json());
  }
  co_return HeldChunk(std::move(stream), std::move(guard), std::move(outcome));
}

runtime::Async<ChunkText> next_chunk(std::shared_ptr<OpenStream> stream) {
  auto read = next_held_chunk(std::move(stream));
  HeldChunk held = co_await std::move(read);
  co_return held.keep();
}

}  // namespace corvane::json_client
