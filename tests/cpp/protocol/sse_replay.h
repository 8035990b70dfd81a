// Drives an SseReader the way a stream reader does, and writes down what the
// stream's consumer would see. Shared by the SSE tests and the fuzz target.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/sse.h"

namespace corvane::protocol::testing {

// Feeds `chunks` in order, taking every event out after each, then ends the
// body. The result lists each event's data, then one of: "error: {}" (a line
// that is not UTF-8; nothing is read after it), "END" (the sentinel ended the
// stream; nothing is read after it) or "TRUNCATED" (the body ended first).
inline std::vector<std::string> replay(const std::optional<std::string>& sentinel,
                                       std::span<const std::string_view> chunks) {
  SseReader reader(sentinel);
  std::vector<std::string> seen;
  auto drain = [&] {
    for (;;) {
      auto event = reader.next_event();
      if (!event) {
        seen.push_back("error: " + event.error().describe());
        return false;
      }
      if (!*event) return !reader.done();
      seen.push_back(std::move(**event));
    }
  };
  for (std::string_view chunk : chunks) {
    reader.feed(chunk);
    if (!drain()) {
      if (reader.done()) seen.emplace_back("END");
      return seen;
    }
  }
  // The body has ended: an event whose blank line never came still counts.
  if (std::optional<std::string> last = reader.finish_event()) seen.push_back(std::move(*last));
  seen.emplace_back(reader.done() ? "END" : "TRUNCATED");
  return seen;
}

inline std::vector<std::string> replay(const std::optional<std::string>& sentinel, std::string_view body) {
  return replay(sentinel, std::span<const std::string_view>(&body, 1));
}

}  // namespace corvane::protocol::testing
