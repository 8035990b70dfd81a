#include "gateway/types/tool_call_numbering.h"

namespace corvane::gateway {

std::uint32_t ToolCallNumbering::caller_index(std::uint32_t choice, std::uint32_t producer_index) {
  const std::uint64_t key = (static_cast<std::uint64_t>(choice) << 32) | producer_index;
  const auto [it, added] = caller_indexes_.try_emplace(key, 0);
  if (!added) return it->second;
  it->second = per_choice_[choice]++;
  pairs_.emplace_back(choice, producer_index);
  return it->second;
}

}  // namespace corvane::gateway
