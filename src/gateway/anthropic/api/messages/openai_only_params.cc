/*
 * Refuses chat-completions parameters that Anthropic's Messages API cannot honour. A fixed table
 * pairs each member name with a predicate that decides whether the value actually asks for
 * something. Neutral values therefore pass: n of 1, zero penalties, logprobs false, top_logprobs 0
 * and an empty logit_bias. seed is refused for any number. Only the request's extras under
 * OPENAI_COMPAT are looked at, and the first table entry whose member refuses produces the error.
 */
#include "gateway/anthropic/api/messages/openai_only_params.h"

#include <string>
#include <utility>

#include "gateway/types/extras.h"

namespace corvane::anthropic {
namespace {

// Only the unsigned integer form counts: 2.0 or -3 ask for nothing.
bool count_at_least_two(const json::Value& v) {
  const std::uint64_t* n = v.if_u64();
  return n && *n >= 2;
}
bool count_not_zero(const json::Value& v) {
  const std::uint64_t* n = v.if_u64();
  return n && *n != 0;
}
// Any form; -0.0 equals zero.
bool number_not_zero(const json::Value& v) {
  const std::optional<double> n = v.number_as_double();
  return n && *n != 0.0;
}
bool is_true(const json::Value& v) {
  const bool* b = v.if_bool();
  return b && *b;
}
bool object_with_members(const json::Value& v) {
  const json::Object* o = v.if_object();
  return o && !o->empty();
}
bool any_number(const json::Value& v) { return v.is_number(); }

}  // namespace

// The table's order is the order of the check. A request with both n of 3 and a seed is refused
// naming n.
const std::array<OpenAiOnlyParam, 7> kOpenAiOnlyParams = {{
    {"n", count_at_least_two},
    {"frequency_penalty", number_not_zero},
    {"presence_penalty", number_not_zero},
    {"logprobs", is_true},
    {"top_logprobs", count_not_zero},
    {"logit_bias", object_with_members},
    {"seed", any_number},
}};

std::expected<void, gateway::Error> refuse_openai_only_params(const gateway::GatewayRequest& request) {
  const auto entry = request.extras.find(gateway::OPENAI_COMPAT);
  // No openai_compat extras, or extras that are not an object, leave nothing to refuse.
  if (entry == request.extras.end()) return {};
  const json::Object* members = entry->second.if_object();
  if (!members) return {};
  for (const OpenAiOnlyParam& param : kOpenAiOnlyParams) {
    const json::Value* value = members->find(param.name);
    // A listed member that is absent, or whose value asks for nothing, is skipped. For example,
    // frequency_penalty of 0.0 or -0.0 passes.
    if (value && param.refuses(*value)) {
      // Appended piece by piece: GCC 12 misreads `"`" + std::string(...)` as an overlapping copy.
      std::string message = "`";
      message += param.name;
      message +=
          "` has no equivalent on Anthropic's Messages API, which is what serves this model; corvane refuses "
          "it rather than answering as though it were never written";
      return std::unexpected(gateway::Error::InvalidInput{std::move(message)});
    }
  }
  return {};
}

}  // namespace corvane::anthropic
