// The provider-neutral reply. One shape serves a whole reply and each stream
// chunk; only the elements of a choice's parts differ: ContentPart in a whole
// reply (GatewayResponse), ContentDelta fragments in a chunk (GatewayChunk).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/types/content.h"
#include "gateway/types/extras.h"
#include "gateway/types/role.h"
#include "gateway/types/snapshot.h"

namespace corvane::gateway {

enum class FinishKind : std::uint8_t { Stop, Length, ToolCalls, ContentFilter, Other };

// Exact and case-sensitive: "stop", "length", "tool_calls" and "content_filter"
// have kinds of their own; every other word, the empty one included, is Other.
[[nodiscard]] FinishKind parse_finish_reason(std::string_view word) noexcept;

struct FinishReason {
  // May be unset in a stream chunk (then counted as Other); every translator
  // here sets it whenever it sets the text.
  std::optional<FinishKind> kind;
  std::string text;  // the provider's own word, given back to the caller

  friend bool operator==(const FinishReason&, const FinishReason&) = default;
};

struct GatewayUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> cached_tokens;       // prompt tokens read from a prompt cache
  std::optional<std::uint64_t> cache_write_tokens;  // prompt tokens written to a prompt cache
  Extras extras;                                    // usage details the fields above do not cover

  friend bool operator==(const GatewayUsage&, const GatewayUsage&) = default;
};

template <class Part>
struct BasicGatewayChoice {
  std::vector<Part> parts;
  Extras message_extras;     // of the reply message, or of a chunk's delta
  std::optional<Role> role;  // absent in a chunk whose delta names no role
  std::optional<FinishReason> finish_reason;
  Extras extras;  // of the choice itself: its position number, log-probabilities

  friend bool operator==(const BasicGatewayChoice&, const BasicGatewayChoice&) = default;
};

template <class Part>
struct BasicGatewayResponse {
  std::string id;
  std::string model;
  std::optional<std::uint64_t> created;  // seconds
  std::vector<BasicGatewayChoice<Part>> choices;
  std::optional<GatewayUsage> usage;
  // The wire record translated from; absent on chunks built from Anthropic stream events.
  std::optional<WireSnapshot> snapshot;
  Extras extras;

  friend bool operator==(const BasicGatewayResponse&, const BasicGatewayResponse&) = default;
};

using GatewayChoice = BasicGatewayChoice<ContentPart>;
using GatewayResponse = BasicGatewayResponse<ContentPart>;
using GatewayChunkChoice = BasicGatewayChoice<ContentDelta>;
using GatewayChunk = BasicGatewayResponse<ContentDelta>;

}  // namespace corvane::gateway
