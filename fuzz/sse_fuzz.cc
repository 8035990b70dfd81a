// Feeds arbitrary bodies to the SSE reader, whole and cut into chunks: it must
// never crash, every event must be trimmed UTF-8 and never the sentinel, and
// the chunking must not change what comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/cpp/protocol/sse_replay.h"
#include "text/utf8.h"

namespace {

bool edge_is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: whether there is a sentinel; second: seeds the cut points.
  const std::optional<std::string> sentinel =
      data[0] & 1 ? std::optional<std::string>("[DONE]") : std::nullopt;
  std::uint32_t seed = data[1] | 1u;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  using corvane::protocol::testing::replay;
  const std::vector<std::string> whole = replay(sentinel, body);

  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 1 + (seed >> 16) % 16;
    chunks.push_back(body.substr(at, length));
    at += length;
  }
  if (replay(sentinel, chunks) != whole) std::abort();

  for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
    const std::string& event = whole[i];
    if (event.starts_with("error: ")) continue;
    if (event.empty() || corvane::text::validate(event) || (sentinel && event == *sentinel)) std::abort();
    if (edge_is_space(event.front()) || edge_is_space(event.back())) std::abort();
  }
  return 0;
}
