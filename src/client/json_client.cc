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

HandOff::HandOff(std::shared_ptr<OpenStream> stream, ChunkText outcome)
    : stream_(std::move(stream)), outcome_(std::make_shared<const ChunkText>(std::move(outcome))) {
  if (stream_) stream_->hand_off(outcome_);
}

bool HandOff::keep() noexcept {
  auto stream = std::move(stream_);
  return !stream || stream->decide(true);
}

void HandOff::give_back() noexcept {
  if (auto stream = std::move(stream_)) (void)stream->decide(false);
}

namespace {

// The stream's next outcome, holding its lock: one a caller gave back, else
// the next item read.
runtime::Async<ChunkText> read_next(OpenStream& stream) {
  auto handed_back = stream.take_handed_back();
  if (auto returned = co_await std::move(handed_back)) co_return std::move(*returned);
  StreamState& state = stream.state();
  std::optional<StreamItem> item = std::exchange(state.first_item, std::nullopt);
  if (!item) {
    auto read = read_stream_item(state);
    item.emplace(co_await std::move(read));
  }
  if (auto* chunk = std::get_if<openai::CreateChatCompletionStreamResponse>(&*item)) co_return write_record(*chunk);
  if (auto* error = std::get_if<gateway::Error>(&*item)) co_return std::unexpected(error->to_wire_json());
  co_return std::nullopt;
}

}  // namespace

namespace {

runtime::Async<ChunkText> inherited_chunk(std::shared_ptr<OpenStream> stream) {
  co_return stream->inherited_outcome();
}

runtime::Async<ChunkText> next_chunk_in_turn(std::shared_ptr<OpenStream> stream,
                                             runtime::FairMutex::Ticket ticket) {
  auto lock = runtime::FairMutex::wait(std::move(ticket));
  runtime::FairMutex::Guard guard = co_await std::move(lock);
  auto next = read_next(*stream);
  co_return co_await std::move(next);
}

runtime::Async<HandOff> inherited_hand_off(std::shared_ptr<OpenStream> stream) {
  co_return HandOff(nullptr, stream->inherited_outcome());
}

runtime::Async<HandOff> next_hand_off_in_turn(std::shared_ptr<OpenStream> stream,
                                              runtime::FairMutex::Ticket ticket) {
  auto lock = runtime::FairMutex::wait(std::move(ticket));
  runtime::FairMutex::Guard guard = co_await std::move(lock);
  auto next = read_next(*stream);
  ChunkText outcome = co_await std::move(next);
  co_return HandOff(std::move(stream), std::move(outcome));
}

}  // namespace

// Not coroutines: the place in line is taken here, on the calling thread,
// however late the read itself starts running and on whichever thread.
runtime::Async<ChunkText> next_chunk(std::shared_ptr<OpenStream> stream) {
  // The lock of a stream an ancestor opened may be held by a thread of that process.
  if (stream->inherited()) return inherited_chunk(std::move(stream));
  auto ticket = stream->mutex().take_ticket();
  return next_chunk_in_turn(std::move(stream), std::move(ticket));
}

runtime::Async<HandOff> next_hand_off(std::shared_ptr<OpenStream> stream) {
  if (stream->inherited()) return inherited_hand_off(std::move(stream));
  auto ticket = stream->mutex().take_ticket();
  return next_hand_off_in_turn(std::move(stream), std::move(ticket));
}

}  // namespace corvane::json_client
