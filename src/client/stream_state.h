// What an open stream keeps between next-chunk calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/types/error.h"
#include "gateway/types/tool_call_numbering.h"
#include "protocol/anthropic/messages/stream_reader.h"
#include "protocol/openai_compat/chat_completions/stream_reader.h"
#include "runtime/async_fwd.h"

namespace corvane {

struct StreamEnd {};

// One item of a stream as the caller receives it: a rendered chunk, the end,
// or the failure that ended it.
using StreamItem = std::variant<openai::CreateChatCompletionStreamResponse, StreamEnd, gateway::Error>;

struct StreamState {
  // One per protocol; which one is held says which protocol serves.
  using Reader = std::variant<protocol::ChatCompletionsStreamReader, protocol::MessagesStreamReader>;

  Reader reader;
  // What the opening read produced, until the first next-chunk call takes it.
  std::optional<StreamItem> first_item;
  std::string model_key;  // the name the caller asked for, written into every chunk
  gateway::ToolCallNumbering numbering;
  std::string_view provider;  // interned roster name
  std::uint64_t opened_at = 0;  // Unix seconds: the chunks' creation time when the provider gave none
  bool refused = false;  // a chunk could not be rendered: the stream has failed, only the end follows
};

// Reads the stream's next item: the next chunk rendered for the caller, the
// end, or the failure (after which only the end follows).
runtime::Async<StreamItem> read_stream_item(StreamState& state);

}  // namespace corvane
