// The neutral request to the body of a Messages request.
//
// The renderer refuses up front what Messages cannot express, maps turns,
// the system prompt, tools, tool choice, thinking and output format onto
// Messages members, and lays the pass-through members kept under "anthropic"
// (or under the provider's own name) over what it renders: a readable member
// of the same name replaces the rendered one, and the rest ride along as
// unknown members. No name is ever written twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "gateway/anthropic/api/messages/openai_only_params.h"
#include "gateway/anthropic/api/messages/request.h"
#include "gateway/types/error.h"
#include "gateway/types/extras.h"
#include "gateway/types/request.h"
#include "json/value.h"

namespace corvane::anthropic {

// `provider_name` is the candidate's roster name; `output_ceiling` the roster
// model's max_output_tokens, the max_tokens sent when the request names none.
[[nodiscard]] gateway::Result<CreateMessageRequest> render_messages_request(
    const gateway::GatewayRequest& request, std::string_view provider_name,
    std::optional<std::uint32_t> output_ceiling);

// The pass-through members of one level: the "anthropic" entry with the
// provider's own entry laid over it (a provider named "openai_compat" adds
// nothing).
[[nodiscard]] json::Object anthropic_extras(const gateway::Extras& extras, std::string_view provider_name);

// Whether those members hold a `content`, which then stands for the turn.
[[nodiscard]] bool has_content_override(const gateway::Extras& extras, std::string_view provider_name);

// The Extras of a record converted from Messages: none for an empty object,
// else the single entry "anthropic".
[[nodiscard]] gateway::Extras wrap_anthropic_extras(json::Object members);

}  // namespace corvane::anthropic
