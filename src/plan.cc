/*
 * Turns a chat completion request into its list of candidate model names, and computes a deadline
 * that saturates instead of overflowing. requested_models accepts exactly one of model or models,
 * rejects an empty list, skips repeated names while keeping first-seen order, and refuses more
 * than kMaxCandidates distinct names.
 */
#include "plan.h"

#include <algorithm>

#include "gateway/openai_compat/api/chat_completions/request.h"

namespace corvane {

using gateway::Error;

gateway::Result<RequestedModels> requested_models(const openai::CreateChatCompletionRequest& request) {
  const auto invalid = [](std::string detail) {
    return std::unexpected(Error(Error::InvalidInput{std::move(detail)}));
  };
  if (request.models && request.models->empty()) return invalid("models must not be empty");
  RequestedModels out;
  if (!request.model.empty()) {
    if (request.models) return invalid("both model and models are set; use exactly one");
    out.names.push_back(request.model);
  } else {
    if (!request.models) return invalid("either model or models is required");
    out.list_form = true;
    for (const std::string& name : *request.models) {
      // A repeat is skipped before the size check, so duplicates never count toward the cap.
      if (std::find(out.names.begin(), out.names.end(), name) != out.names.end()) continue;
      // A ninth distinct name already decides the outcome; stop looking.
      if (out.names.size() == kMaxCandidates) {
        return invalid("models must not exceed " + std::to_string(kMaxCandidates) + " candidates");
      }
      out.names.push_back(name);
    }
  }
  return out;
}

MonotonicClock::time_point deadline_after(MonotonicClock::time_point now, std::uint64_t seconds) {
  using Duration = MonotonicClock::duration;
  const auto room = MonotonicClock::time_point::max() - now;
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // A wait at or beyond the whole seconds left before time_point::max() gives max() itself, so the
  // addition below cannot overflow; e.g. with 100 s of room, asking for 100 s returns max().
  if (limit < 0 || seconds >= static_cast<std::uint64_t>(limit)) return MonotonicClock::time_point::max();
  return now + std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

}  // namespace corvane
