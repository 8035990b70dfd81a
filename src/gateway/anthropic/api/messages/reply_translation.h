// A whole Messages reply to the neutral reply.
//
// What the neutral model has a field for goes there; everything else rides in
// the Extras under "anthropic" at the level it was found (reply, message,
// usage), and the whole reply is kept as the snapshot, so nothing the
// provider sent is lost on the way to the caller's chat.completion.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "gateway/anthropic/api/messages/content_block.h"
#include "gateway/anthropic/api/messages/message.h"
#include "gateway/anthropic/api/messages/source.h"
#include "gateway/types/content.h"
#include "gateway/types/response.h"

namespace corvane::anthropic {

// Never fails: every reply that reads converts.
[[nodiscard]] gateway::GatewayResponse message_to_response(
    Message message, gateway::KeepSnapshot keep = gateway::KeepSnapshot::Yes);

// One part per block, in order, through tool results at any depth.
[[nodiscard]] std::vector<gateway::ContentPart> content_blocks_to_parts(const std::vector<ContentBlock>& blocks);

// Nothing for a plain-text source or one of an unknown kind.
[[nodiscard]] std::optional<gateway::MediaSource> source_to_neutral(const Source& source);

// Exact and case-sensitive; an absent or unknown reason is Other.
[[nodiscard]] gateway::FinishKind finish_reason_from_stop_reason(std::optional<std::string_view> stop_reason);

// The usage of a reply: prompt tokens count the cached ones too, as chat
// completions counts them; what has no neutral field is kept.
[[nodiscard]] gateway::GatewayUsage usage_to_neutral(Usage usage);

}  // namespace corvane::anthropic
