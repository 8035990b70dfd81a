/*
 * Maps a provider's finish word to one of the fixed FinishKind values.
 */
#include "gateway/types/response.h"

namespace corvane::gateway {

FinishKind parse_finish_reason(std::string_view word) noexcept {
  if (word == "stop") return FinishKind::Stop;
  if (word == "length") return FinishKind::Length;
  if (word == "tool_calls") return FinishKind::ToolCalls;
  if (word == "content_filter") return FinishKind::ContentFilter;
  return FinishKind::Other;
}

}  // namespace corvane::gateway
