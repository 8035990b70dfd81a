// Server-sent-event framing: body bytes in, the data of each event out.
//
// Bytes arrive in chunks of any size and split anywhere; the reader keeps
// what it has not yet framed and yields an event's data as soon as the blank
// line that ends it is in. Framing is deliberately plain:
//   - one byte-order mark at the very start of the body is dropped, as the
//     event-stream format asks (it would otherwise hide the first field name);
//   - only LF ends a line (one CR before it is dropped; a CR alone is data);
//   - every line must be UTF-8, whatever it holds, or the stream is broken;
//   - only "data:" lines count (one space after the colon is dropped), joined
//     with LF; comments and the other fields (event, id, retry) are skipped,
//     since both dialects carry an event's kind inside its JSON;
//   - an event's data is trimmed of Unicode white space, and an event left
//     empty is no event at all;
//   - an optional sentinel ("[DONE]") ends the stream: after it, nothing
//     more is read.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace corvane::protocol {

class SseReader {
 public:
  explicit SseReader(std::optional<std::string> sentinel = std::nullopt) : sentinel_(std::move(sentinel)) {}

  // Takes more body bytes.
  void feed(std::string_view bytes);

  // The data of the next complete event; nothing when no complete event is
  // buffered or the sentinel has been seen; or the fault of a line that is
  // not UTF-8 (offsets counted within that line).
  [[nodiscard]] std::expected<std::optional<std::string>, text::Utf8Error> next_event();

  // Ends the event being assembled, as the end of the body does, and returns
  // its data if it has any. Bytes after the last LF are not part of it.
  [[nodiscard]] std::optional<std::string> finish_event();

  // Bytes held for the event still being framed: its data so far and the
  // unfinished line after it.
  [[nodiscard]] std::size_t unframed_bytes() const noexcept { return buffer_.size() - start_ + data_.size(); }

  // The sentinel has ended the stream.
  [[nodiscard]] bool done() const noexcept { return done_; }

 private:
  // Framed bytes at least this many are dropped from the buffer, and its room
  // given back, as soon as their event is handed out.
  static constexpr std::size_t kReleasedFramedBytes = 64 * 1024;

  void release_framed();

  std::string buffer_;
  std::size_t start_ = 0;    // bytes of buffer_ already framed into lines
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no LF
  std::string data_;         // the event being assembled
  std::optional<std::string> sentinel_;
  bool at_body_start_ = true;  // a leading byte-order mark may still come
  bool done_ = false;
};

}  // namespace corvane::protocol
