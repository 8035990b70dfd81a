// The numbering of one open stream's tool calls as the caller sees them.
//
// Producers number tool calls their own way (an Anthropic stream numbers every
// content block, text included); the caller's chunks number them 0, 1, 2, ...
// within each choice in order of first appearance. One numbering belongs to
// one open stream, lives as long as it and only grows, up to
// kMaxStreamToolCalls pairs: a stream that brings more is broken or hostile,
// and ends with too_many_tool_calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/types/error.h"

namespace corvane::gateway {

class ToolCallNumbering {
 public:
  // The caller's index of the producer's tool call `producer_index` in choice
  // `choice`: the number of pairs of that choice recorded before its pair. A
  // pair met for the first time is recorded; nothing when the numbering
  // already holds kMaxStreamToolCalls pairs, and then it stays as it was.
  // Constant time on average, so a stream's n tool calls cost O(n).
  [[nodiscard]] std::optional<std::uint32_t> caller_index(std::uint32_t choice, std::uint32_t producer_index);

  // (choice index, producer index), in order of first appearance.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs() const;

  // Pairs recorded.
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  // One pair and its caller's index: 12 bytes, held once.
  struct Entry {
    std::uint32_t choice;
    std::uint32_t producer;
    std::uint32_t caller;
  };
  // A place in one of the two tables below: 0 when free, else the position
  // of an entry plus one. The tables are open-addressed (linear probing) and
  // between three eighths and three quarters full, so a pair costs its entry
  // and 5 to 11 bytes of places: about 20 to 26 bytes in all, no allocation
  // of its own, and no pointer to chase.
  using Place = std::uint32_t;

  // The place of (choice, producer) in pair_places_: its own, or the free one
  // where it belongs.
  [[nodiscard]] std::size_t pair_place(std::uint32_t choice, std::uint32_t producer) const noexcept;
  // The place of `choice` in choice_places_: its own, or the free one where it belongs.
  [[nodiscard]] std::size_t choice_place(std::uint32_t choice) const noexcept;
  // Double a table that one more key would fill past three quarters, and
  // place every entry again.
  void make_room_for_pair();
  void make_room_for_choice();

  std::vector<Entry> entries_;          // in order of first appearance
  std::vector<Place> pair_places_;      // by (choice, producer): that pair's entry
  std::vector<Place> choice_places_;    // by choice: its latest entry, which holds its count
  std::size_t choices_ = 0;             // distinct choices among the entries
};

// The failure that ends a stream whose tool calls would number past
// kMaxStreamToolCalls, as a reply past another of the gateway's limits does.
[[nodiscard]] Error too_many_tool_calls(std::string_view provider);

}  // namespace corvane::gateway
