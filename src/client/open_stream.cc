#include "client/open_stream.h"

#include <utility>

#include "client/stream_state.h"
#include "gateway/openai_compat/api/chat_completions/chunk_translation.h"
#include "runtime/async.h"

namespace corvane {

OpenStream::OpenStream(std::unique_ptr<StreamState> state) : state_(std::move(state)) {}
OpenStream::~OpenStream() = default;

runtime::Async<StreamItem> read_stream_item(StreamState& state) {
  auto read = std::visit([](auto& reader) { return reader.next(); }, state.reader);
  auto chunk = co_await std::move(read);
  if (!chunk) co_return StreamItem(std::move(chunk.error()));
  if (!*chunk) co_return StreamItem(StreamEnd{});
  auto rendered =
      openai::render_openai_chunk(std::move(**chunk), state.provider, state.numbering, state.opened_at);
  rendered.model = state.model_key;
  co_return StreamItem(std::move(rendered));
}

}  // namespace corvane
