// A provider's whole chat-completions reply to the neutral reply, and the
// neutral reply (from either dialect) to the caller's chat.completion.
//
// Members without a neutral field ride in the "openai_compat" entry of the
// Extras at the level where they were found (reply, choice, message, usage);
// the renderer takes out of them what it writes as known members and writes
// the rest back as unknown members, so an OpenAI-compatible reply comes back
// whole. A reply built from Anthropic Messages has no such entries and is
// rendered from its neutral fields alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/openai_compat/api/chat_completions/usage.h"
#include "gateway/types/response.h"

namespace corvane::openai {

// Never fails. Without a snapshot, the members kept whole are written from
// the record instead of copied from the snapshot: the same values.
[[nodiscard]] gateway::GatewayResponse gateway_response_from_openai(
    CreateChatCompletionResponse response, gateway::KeepSnapshot keep = gateway::KeepSnapshot::Yes);
[[nodiscard]] gateway::GatewayUsage gateway_usage_from_openai(CompletionUsage usage);

// The caller's reply from a reply served by the provider named `provider`.
// `fallback_created` (Unix seconds, the time the reply arrived) stands in for
// a creation time the provider did not give, so that no reply claims 1970.
// The neutral reply is consumed: its texts and kept members move into the
// caller's reply rather than being copied.
[[nodiscard]] CreateChatCompletionResponse render_openai_response(gateway::GatewayResponse response,
                                                                  std::string_view provider,
                                                                  std::uint64_t fallback_created);
// Consumes the choice's message Extras and texts.
[[nodiscard]] ChatCompletionResponseMessage render_openai_message(gateway::GatewayChoice choice,
                                                                  std::string_view provider);
// Counts too large for the wire's 32 bits are written as 4294967295.
[[nodiscard]] CompletionUsage render_openai_usage(const gateway::GatewayUsage& usage,
                                                  std::string_view provider);

// The caller's finish_reason: the provider's own word when it means the
// kind, else the kind's word (Other keeps the provider's word, even empty).
[[nodiscard]] std::string finish_reason_openai_text(gateway::FinishKind kind, std::string_view text);

}  // namespace corvane::openai
