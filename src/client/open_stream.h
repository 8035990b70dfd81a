// One open streamed reply, shared by the Python ChatStream and every
// next-chunk call in flight on it.
//
// The stream's state (its reader, the first item its opening read produced,
// the caller's model name, the tool-call numbering) sits behind a fair
// asynchronous lock: one next-chunk call at a time, in the order the calls
// were made (each takes its place in line as it is made), each holding the
// lock across its network waits so that reads never interleave.
// Dropping the last reference drops the reader and closes the connection.
// An OpenStream holds no reference to the Client.
//
// A call whose caller may still turn its outcome down (an asyncio Future that
// may be cancelled, or whose loop may close or stop before it takes the
// chunk) ends its read at once, leaving its outcome handed off: the next call
// waits until the caller has kept it or given it back, and serves it first
// when it came back; so order is kept and nothing is lost or given twice.
// That call never waits long for a caller that cannot decide (a loop blocked
// on something else never runs the step that would): after kHandOffGrace it
// takes the outcome itself, and the caller, finding it gone, must not deliver.
//
// Threads do not survive fork: in a child, a stream opened by an ancestor
// process is never read (a thread of the parent may have been in the middle
// of a read); the child's first call fails and later calls see the end. Its
// locks start afresh whole there all the same: the fair lock and the wake-up
// each do, and the hand-off drops an outcome handed to a caller of the
// parent's, whose decision never comes in the child.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async_fwd.h"
#include "runtime/fair_mutex.h"
#include "runtime/fork_safe_mutex.h"
#include "runtime/wakeup.h"

namespace corvane {

struct StreamState;  // stream_state.h

// What one next-chunk call gives its caller. Ok(text): a chunk as JSON.
// Ok(nullopt): the stream has ended. Error: the wire-format error JSON text.
using ChunkText = std::expected<std::optional<std::string>, std::string>;

// How long a call waits for the caller of a handed-off outcome to decide:
// far longer than a loop that runs takes to reach a queued callback (asyncio
// itself warns of one callback holding its loop a tenth of this), so a loop
// that has not decided by then is stuck on something else.
inline constexpr std::chrono::seconds kHandOffGrace{1};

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

  // Holding mutex(), before reading: waits while an outcome is handed off
  // (at most kHandOffGrace), and gives back the one its caller turned down or
  // did not decide on, to be served first.
  runtime::Async<std::optional<ChunkText>> take_handed_back();
  // Holding mutex(), with nothing handed off: the outcome just read goes to
  // a caller that will keep it or give it back.
  void hand_off(std::shared_ptr<const ChunkText> outcome) noexcept;
  // The caller's decision on the handed-off outcome. False when the stream
  // took it back first: then it is another call's.
  bool decide(bool keep) noexcept;

  // Whether an ancestor process opened the stream (see above).
  [[nodiscard]] bool inherited() const noexcept;
  // What a call in such a child gives: the failure once, then the end.
  [[nodiscard]] ChunkText inherited_outcome();

 private:
  enum class HandOffState { None, Open, Returned };

  // Locks hand_off_mutex_, starting the hand-off afresh first in a child of fork.
  std::unique_lock<runtime::ForkSafeMutex> hold_hand_off();

  runtime::FairMutex mutex_;
  std::unique_ptr<StreamState> state_;
  std::string_view provider_;  // interned roster name, for a child's failure

  runtime::ForkSafeMutex hand_off_mutex_;  // guards the two below
  HandOffState hand_off_ = HandOffState::None;
  std::shared_ptr<const ChunkText> handed_;  // while Open or Returned
  runtime::Wakeup decided_;

  const std::uint64_t generation_;
  std::atomic<std::uint64_t> refused_in_;  // the last generation that was given the failure
};

}  // namespace corvane
