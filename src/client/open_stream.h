// One open streamed reply, shared by the Python ChatStream and every
// next-chunk call in flight on it.
//
// The stream's state (its reader, the first item its opening read produced,
// the caller's model name, the tool-call numbering) sits behind a fair
// asynchronous lock: one next-chunk call at a time, in arrival order, each
// holding the lock across its network waits so that reads never interleave.
// Dropping the last reference drops the reader and closes the connection.
// An OpenStream holds no reference to the Client.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/fair_mutex.h"

namespace corvane {

struct StreamState;  // stream_state.h

// What one next-chunk call gives its caller. Ok(text): a chunk as JSON.
// Ok(nullopt): the stream has ended. Error: the wire-format error JSON text.
using ChunkText = std::expected<std::optional<std::string>, std::string>;

class OpenStream {
 public:
  explicit OpenStream(std::unique_ptr<StreamState> state);
  ~OpenStream();
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;

  // Guards state(); held by each next-chunk call for its whole length.
  [[nodiscard]] runtime::FairMutex& mutex() noexcept { return mutex_; }
  // Only while holding mutex().
  [[nodiscard]] StreamState& state() noexcept { return *state_; }
  // An outcome its caller turned down after it was read, served first by the
  // next read so that nothing is lost. Only while holding mutex().
  [[nodiscard]] std::optional<ChunkText>& put_back() noexcept { return put_back_; }

 private:
  runtime::FairMutex mutex_;
  std::unique_ptr<StreamState> state_;
  std::optional<ChunkText> put_back_;
};

}  // namespace corvane
