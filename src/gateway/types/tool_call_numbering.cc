#include "gateway/types/tool_call_numbering.h"

namespace corvane::gateway {

std::uint32_t ToolCallNumbering::caller_index(std::uint32_t choice, std::uint32_t producer_index) {
  std::uint32_t same_choice = 0;
  for (const auto& [c, p] : pairs_) {
    if (c != choice) continue;
    if (p == producer_index) return same_choice;
    ++same_choice;
  }
  pairs_.emplace_back(choice, producer_index);
  return same_choice;
}

}  // namespace corvane::gateway
