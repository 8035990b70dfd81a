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

#include <memory>

#include "runtime/fair_mutex.h"

namespace corvane {

struct StreamState;  // stream_state.h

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

 private:
  runtime::FairMutex mutex_;
  std::unique_ptr<StreamState> state_;
};

}  // namespace corvane
