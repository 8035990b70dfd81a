// The numbering of one open stream's tool calls as the caller sees them.
//
// Producers number tool calls their own way (an Anthropic stream numbers every
// content block, text included); the caller's chunks number them 0, 1, 2, ...
// within each choice in order of first appearance. One numbering belongs to
// one open stream, lives as long as it and only grows.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::gateway {

class ToolCallNumbering {
 public:
  // The caller's index of the producer's tool call `producer_index` in choice
  // `choice`: the number of pairs of that choice recorded before its pair. A
  // pair met for the first time is recorded. Constant time on average, so a
  // stream's n tool calls cost O(n).
  std::uint32_t caller_index(std::uint32_t choice, std::uint32_t producer_index);

  // (choice index, producer index), in order of first appearance.
  [[nodiscard]] const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs() const noexcept {
    return pairs_;
  }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
  // (choice << 32 | producer index) to the caller's index.
  std::unordered_map<std::uint64_t, std::uint32_t> caller_indexes_;
  // Pairs recorded so far per choice.
  std::unordered_map<std::uint32_t, std::uint32_t> per_choice_;
};

}  // namespace corvane::gateway
