// The caller's chat-completions request to the neutral request, and the
// neutral request to the body posted to an OpenAI-compatible provider.
//
// Nothing is lost on the way: the request's and each turn's wire members ride
// in the "openai_compat" entry of their Extras, and the renderer prefers such a
// kept member over the neutral field of the same name, so a request that came
// in as chat completions goes out in the caller's own wire form.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/content.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/tool_call.h"
#include "gateway/types/content.h"
#include "gateway/types/error.h"
#include "gateway/types/request.h"

namespace corvane::openai {

// The neutral request for one candidate, whose upstream model name is
// `model`. Never fails. Without a snapshot, the members kept whole are written
// from the record instead of copied from the snapshot: the same values. The
// only reader of a request's snapshot asks whether it came in as Messages,
// which a request translated here never did.
[[nodiscard]] gateway::GatewayRequest gateway_request_from_openai(
    CreateChatCompletionRequest request, std::string model,
    gateway::KeepSnapshot keep = gateway::KeepSnapshot::Yes);

// The request for an OpenAI-compatible provider named `provider` (its roster
// name, whose own Extras entry is laid over the "openai_compat" one). Fails
// only with NotImplemented, for what chat completions cannot express. The
// neutral request is consumed: kept members, a turn's content among them,
// move into the rendered request rather than being copied.
[[nodiscard]] std::expected<CreateChatCompletionRequest, gateway::Error> render_openai_request(
    gateway::GatewayRequest request, std::string_view provider);

// A turn's message content: absent when no part has a place in it, a plain
// string for a single text part, else the list of wire parts. A list holding
// a tool result renders only that result's content.
[[nodiscard]] std::optional<ChatCompletionRequestMessageContent> render_openai_content(
    const std::vector<gateway::ContentPart>& parts);

// Nothing for tool calls, tool results and reasoning, which have no place in
// message content.
[[nodiscard]] std::optional<ChatCompletionRequestMessageContentPart> render_openai_part(
    const gateway::ContentPart& part);

[[nodiscard]] ChatCompletionMessageToolCall render_openai_tool_call(
    const gateway::ContentPart::ToolCall& call);

// Refuses a tool without an arguments schema.
[[nodiscard]] std::expected<ChatCompletionTool, gateway::Error> render_openai_tool(
    const gateway::ToolSpec& tool);

// Both look into the content of every tool result, at any depth.
[[nodiscard]] bool any_part_has_cache_hint(const std::vector<gateway::ContentPart>& parts);
[[nodiscard]] bool any_tool_result_failed(const std::vector<gateway::ContentPart>& parts);

}  // namespace corvane::openai
