// Chat-completions parameters that Anthropic's Messages API has no
// counterpart for. A request that sets one is refused before it is rendered
// for an Anthropic candidate, rather than answered as though the parameter
// had never been sent.
#pragma once

#include <array>
#include <expected>
#include <string_view>

#include "gateway/types/error.h"
#include "gateway/types/request.h"
#include "json/value.h"

namespace corvane::anthropic {

struct OpenAiOnlyParam {
  std::string_view name;
  // Whether the value asks for something Messages cannot do.
  bool (*refuses)(const json::Value& value);
};

// Looked up in this order; the first that refuses names the refusal.
extern const std::array<OpenAiOnlyParam, 7> kOpenAiOnlyParams;

// Looks only at the caller's members kept under "openai_compat". Nothing when
// the request may go to an Anthropic candidate, else Error::InvalidInput.
[[nodiscard]] std::expected<void, gateway::Error> refuse_openai_only_params(
    const gateway::GatewayRequest& request);

}  // namespace corvane::anthropic
