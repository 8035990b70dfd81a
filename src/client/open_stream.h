// One open streamed reply, shared by the Python ChatStream and every
// next-chunk call in flight on it.
//
// The stream's state (its reader, the first item its opening read produced,
// the caller's model name, the tool-call numbering) sits behind a fair
// asynchronous lock: one next-chunk call at a time, in arrival order, each
// holding the lock across its network waits so that reads never interleave.
// Dropping the last reference drops the reader and closes the connection.
// An OpenStream holds no reference to the Client.
//
// A call whose caller may still turn its outcome down (an asyncio Future that
// may be cancelled, or whose loop may close or stop before it takes the
// chunk) ends its read at once, leaving its outcome handed off: the next call
// waits until the caller has kept it or given it back, and serves it first
// when it came back. Only the caller decides, and it decides without waiting
// for anything, so order is kept and nothing is lost or given twice.
//
// Threads do not survive fork: in a child, a stream opened by an ancestor
// process is never read (a thread of the parent may have been in the middle
// of a read); the child's first call fails and later calls see the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async_fwd.h"
#include "runtime/fair_mutex.h"
#include "runtime/wakeup.h"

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

  // Holding mutex(), before reading: waits while an outcome is handed off,
  // and gives back the one its caller turned down, to be served first.
  runtime::Async<std::optional<ChunkText>> take_handed_back();
  // Holding mutex(), with nothing handed off: the outcome just read goes to
  // a caller that will keep it or give it back.
  void hand_off() noexcept;
  // The caller's decision on the handed-off outcome: kept (nullopt), or given
  // back to be served by the next read.
  void decide(std::optional<ChunkText> returned) noexcept;

  // Whether an ancestor process opened the stream (see above).
  [[nodiscard]] bool inherited() const noexcept;
  // What a call in such a child gives: the failure once, then the end.
  [[nodiscard]] ChunkText inherited_outcome();

 private:
  enum class HandOff { None, Open, Returned };

  runtime::FairMutex mutex_;
  std::unique_ptr<StreamState> state_;
  std::string_view provider_;  // interned roster name, for a child's failure

  std::mutex hand_off_mutex_;  // guards the two below
  HandOff hand_off_ = HandOff::None;
  ChunkText returned_ = std::nullopt;
  runtime::Wakeup decided_;

  const std::uint64_t generation_;
  std::atomic<std::uint64_t> refused_in_;  // the last generation that was given the failure
};

}  // namespace corvane
