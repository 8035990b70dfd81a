/*
 * Renders a neutral gateway request as a Messages CreateMessageRequest. render_messages_request
 * first runs refusal_of, which rejects what this renderer cannot express. It then splits off the
 * leading system turns and renders the turns, system prompt, tools, tool choice, thinking and
 * output config. For several members, a pass-through value kept in the request's Anthropic extras
 * wins over the rendered one when it reads. Each such member is taken out of KeptMembers, and
 * whatever remains is written as unknown fields. An error from any stage stops rendering and is
 * returned as it is.
 */
#include "gateway/anthropic/api/messages/request_translation.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/anthropic/api/messages/block_rendering.h"
#include "gateway/pass_through.h"
#include "gateway/types/visitor.h"

namespace corvane::anthropic {
namespace {

using gateway::ContentPart;
using gateway::Error;
using gateway::GatewayMessage;
using gateway::GatewayRequest;
using gateway::KeptMembers;
using gateway::MediaSource;
using gateway::Result;
using gateway::Role;
using gateway::ThinkingMode;
using gateway::Visitor;

// The refusals, in the order they are tested.
constexpr gateway::StaticText kRequestCache = "a request-level cache hint on the anthropic renderer";
constexpr gateway::StaticText kSignedThinking =
    "extended thinking with a tool result on the anthropic renderer: Anthropic wants the assistant turn holding "
    "a tool call to open with its own signed thinking block, and chat completions has no field to carry one back";
constexpr gateway::StaticText kNoMediaType = "inline bytes with no media type on the anthropic renderer";
constexpr gateway::StaticText kExclusionWithoutThinking =
    "a reasoning exclusion with no thinking mode on the anthropic renderer";
constexpr gateway::StaticText kLateSystem =
    "a system message after the conversation has started on the anthropic renderer";
constexpr gateway::StaticText kJsonObject =
    "a schema-less json_object response format on the anthropic renderer";

// The members kept for the Anthropic dialect and this provider; render_turns and
// render_messages_request take overrides from it.
KeptMembers anthropic_kept(const gateway::Extras& extras, std::string_view provider_name) {
  return KeptMembers(extras, gateway::ANTHROPIC, provider_name);
}

// Null when the part is not a tool result.
const ContentPart::ToolResult* as_tool_result(const ContentPart& part) {
  return std::get_if<ContentPart::ToolResult>(&part.value);
}

// Audio anywhere in the parts, through tool results at any depth: nothing,
// the audio refusal, or the refusal of nesting too deep to look through.
std::optional<Error> audio_in(const std::vector<ContentPart>& parts, int depth) {
  // refusal_of starts the count at 1, so top-level parts are depth 1 and each nested tool result
  // adds one.
  if (depth > kMaxPartDepth) return too_deep();
  for (const ContentPart& part : parts) {
    // Audio is held boxed, so the test names the boxed type.
    if (std::holds_alternative<gateway::Box<ContentPart::Audio>>(part.value)) return audio_refused();
    if (const ContentPart::ToolResult* result = as_tool_result(part)) {
      if (std::optional<Error> found = audio_in(result->content, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

// Only image, audio and document parts have a source. Only inline base64 bytes with an empty media
// type match; URL and file sources never do.
bool inline_bytes_without_media_type(const ContentPart& part) {
  const MediaSource* source = std::visit(Visitor{
                                             [](const ContentPart::Image& p) { return &p.source; },
                                             [](const ContentPart::Audio& p) { return &p.source; },
                                             [](const ContentPart::Document& p) { return &p.source; },
                                             [](const auto&) -> const MediaSource* { return nullptr; },
                                         },
                                         part.value);
  if (!source) return false;
  const auto* bytes = std::get_if<MediaSource::Base64>(&source->value);
  return bytes && bytes->media_type.empty();
}

// Off is never on and On always is. With no mode set, an effort or a budget alone counts as on.
bool thinking_on(const std::optional<gateway::ReasoningConfig>& reasoning) {
  if (!reasoning || reasoning->mode == ThinkingMode::Off) return false;
  return reasoning->mode == ThinkingMode::On || reasoning->effort || reasoning->budget;
}

// Returns the first refusal in the order of the constants above, or nothing when the request can
// be rendered.
std::optional<Error> refusal_of(const GatewayRequest& request) {
  for (const GatewayMessage& turn : request.messages) {
    if (std::optional<Error> audio = audio_in(turn.parts, 1)) return audio;
  }
  if (request.cache) return Error::NotImplemented{kRequestCache};

  // A request that arrived in the Anthropic dialect skips the signed-thinking check. Otherwise any
  // assistant turn with a tool call but no reasoning part is refused.
  const bool from_anthropic = request.snapshot && request.snapshot->dialect == gateway::Dialect::Anthropic;
  if (!from_anthropic && thinking_on(request.reasoning)) {
    for (const GatewayMessage& turn : request.messages) {
      if (turn.role != Role::Assistant) continue;
      const auto has = [&](auto kind) {
        return std::ranges::any_of(turn.parts, [](const ContentPart& p) {
          return std::holds_alternative<gateway::Box<typename decltype(kind)::type>>(p.value);
        });
      };
      if (has(std::type_identity<ContentPart::ToolCall>()) &&
          !has(std::type_identity<ContentPart::Reasoning>())) {
        return Error::NotImplemented{kSignedThinking};
      }
    }
  }

  for (const GatewayMessage& turn : request.messages) {
    for (const ContentPart& part : turn.parts) {
      if (inline_bytes_without_media_type(part)) return Error::NotImplemented{kNoMediaType};
      if (const ContentPart::ToolResult* result = as_tool_result(part)) {
        // Looks into a tool result's own parts only, not into results nested within them.
        if (std::ranges::any_of(result->content, inline_bytes_without_media_type)) {
          return Error::NotImplemented{kNoMediaType};
        }
      }
    }
  }

  if (const std::optional<gateway::ReasoningConfig>& reasoning = request.reasoning) {
    // Refused when thinking is explicitly off, or when neither mode nor budget is set. For
    // example, exclude with only an effort is refused.
    if (reasoning->exclude &&
        (reasoning->mode == ThinkingMode::Off || (!reasoning->mode && !reasoning->budget))) {
      return Error::NotImplemented{kExclusionWithoutThinking};
    }
  }
  return std::nullopt;
}

// Renders the parts in order, leaving out those with no Anthropic form.
Result<std::vector<ContentBlock>> render_parts(const std::vector<ContentPart>& parts,
                                               std::vector<ContentBlock> blocks = {}) {
  // Appends to the blocks passed in, so several turns can gather into one list. A part with no
  // Anthropic form renders as nothing and is skipped.
  for (const ContentPart& part : parts) {
    Result<std::optional<ContentBlock>> block = render_content_blocks(part);
    if (!block) return std::unexpected(std::move(block.error()));
    if (*block) blocks.push_back(std::move(**block));
  }
  return blocks;
}

// A single plain text block goes as a string.
template <class Content>
Content content_of(std::vector<ContentBlock> blocks) {
  // Only a lone text block with no cache_control and no unknown fields becomes a string; an empty
  // list stays an empty list.
  if (blocks.size() == 1) {
    if (auto* text = std::get_if<TextBlock>(&blocks.front().as_variant());
        text && text->cache_control.is_absent() && text->unknown_fields.empty()) {
      return Content(std::move(text->text));
    }
  }
  return Content(std::move(blocks));
}

// The turns from `first` on, as Messages turns; consecutive tool turns
// without a content override of their own go as one user turn.
Result<std::vector<RequestMessage>> render_turns(const std::vector<GatewayMessage>& turns, std::size_t first,
                                                 std::string_view provider_name) {
  std::vector<RequestMessage> out;
  // An upper bound, since grouping can only lower the count; first never exceeds the size.
  out.reserve(turns.size() - first);
  for (std::size_t i = first; i < turns.size();) {
    const GatewayMessage& lead = turns[i];
    std::size_t end = i + 1;
    // Example: turns user, tool, tool, assistant give three messages, with both tool turns in one
    // user turn. A tool turn with its own content override stands alone and ends any run.
    if (lead.role == Role::Tool && !has_content_override(lead.extras, provider_name)) {
      while (end < turns.size() && turns[end].role == Role::Tool &&
             !has_content_override(turns[end].extras, provider_name)) {
        ++end;
      }
    }

    // Overrides come from the lead turn only; in a group, the lead has no content override by
    // construction.
    KeptMembers kept = anthropic_kept(lead.extras, provider_name);
    RequestMessage message;
    // Tool and system turns default to "user", like user turns.
    message.role = gateway::take_string(kept, "role").value_or(lead.role == Role::Assistant ? "assistant" : "user");
    const json::Value* content = kept.take("content");
    // Content is taken out even when it does not read; the parts are then rendered, and the
    // unreadable value does not reach the unknown fields.
    std::expected<MessageContent, json::Error> read =
        content ? message_content_from_value(*content) : std::unexpected(json::Error{});
    if (read) {
      message.content = std::move(*read);
    } else {
      std::vector<ContentBlock> blocks;
      for (std::size_t t = i; t < end; ++t) {
        Result<std::vector<ContentBlock>> rendered = render_parts(turns[t].parts, std::move(blocks));
        if (!rendered) return std::unexpected(std::move(rendered.error()));
        blocks = std::move(*rendered);
      }
      message.content = content_of<MessageContent>(std::move(blocks));
    }
    // Members still kept for the lead turn go out as the turn's unknown fields.
    message.unknown_fields = kept.rest();
    out.push_back(std::move(message));
    i = end;
  }
  return out;
}

// Takes the first count turns, which are all system turns. No parts gives no prompt, and one
// uncached text part gives a string. Anything else gives the blocks of all those turns, in order.
Result<std::optional<SystemPrompt>> render_system(const std::vector<GatewayMessage>& turns, std::size_t count) {
  std::vector<const ContentPart*> parts;
  for (std::size_t t = 0; t < count; ++t) {
    for (const ContentPart& part : turns[t].parts) parts.push_back(&part);
  }
  if (parts.empty()) return std::optional<SystemPrompt>{};
  if (parts.size() == 1) {
    if (const auto* text = std::get_if<ContentPart::Text>(&parts.front()->value); text && !text->cache) {
      return std::optional<SystemPrompt>(SystemPrompt(text->text));
    }
  }
  std::vector<ContentBlock> blocks;
  for (std::size_t t = 0; t < count; ++t) {
    Result<std::vector<ContentBlock>> rendered = render_parts(turns[t].parts, std::move(blocks));
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    blocks = std::move(*rendered);
  }
  return std::optional<SystemPrompt>(SystemPrompt(std::move(blocks)));
}

// Any value other than Any or None, Tool included, gives Auto.
ToolChoice mode(ToolChoice::Variant which) {
  switch (which) {
    case ToolChoice::Any: return ToolChoice(std::in_place_index<ToolChoice::Any>);
    case ToolChoice::None: return ToolChoice(std::in_place_index<ToolChoice::None>);
    default: return ToolChoice(std::in_place_index<ToolChoice::Auto>);
  }
}

// A named choice becomes the Tool variant. With no choice, parallel calls turned off and tools
// present, an Auto choice is made only to carry disable_parallel_tool_use.
std::optional<ToolChoice> render_tool_choice(const GatewayRequest& request) {
  using Choice = gateway::GatewayToolChoice;
  std::optional<ToolChoice> choice;
  if (request.tool_choice) {
    choice = std::visit(Visitor{
                            [](const Choice::Auto&) { return mode(ToolChoice::Auto); },
                            [](const Choice::None&) { return mode(ToolChoice::None); },
                            [](const Choice::Required&) { return mode(ToolChoice::Any); },
                            [](const Choice::Named& c) {
                              return ToolChoice(std::in_place_index<ToolChoice::Tool>,
                                                ToolChoiceTool{.name = c.name,
                                                               .disable_parallel_tool_use = {},
                                                               .unknown_fields = {}});
                            },
                        },
                        request.tool_choice->value);
  } else if (request.parallel_tool_calls == false && !request.tools.empty()) {
    choice = mode(ToolChoice::Auto);
  }
  // "none" forbids tools altogether: there is nothing to run in parallel.
  if (choice && request.parallel_tool_calls == false && choice->index() != ToolChoice::None) {
    std::visit(Visitor{
                   [](ToolChoiceMode& body) { body.disable_parallel_tool_use = true; },
                   [](ToolChoiceTool& body) { body.disable_parallel_tool_use = true; },
                   [](json::Value&) {},
               },
               choice->as_variant());
  }
  return choice;
}

// exclude true gives display "omitted", false gives "summarized", and unset gives no display. Off
// gives Disabled, a budget gives Enabled, and On with no budget gives Adaptive. Effort alone gives
// no thinking config; the effort goes out through output_config instead.
std::optional<ThinkingConfig> render_thinking(const std::optional<gateway::ReasoningConfig>& reasoning) {
  if (!reasoning) return std::nullopt;
  std::optional<std::string> display;
  if (reasoning->exclude) display = *reasoning->exclude ? "omitted" : "summarized";
  if (reasoning->mode == ThinkingMode::Off) {
    return ThinkingConfig(std::in_place_index<ThinkingConfig::Disabled>);
  }
  if (reasoning->budget) {
    return ThinkingConfig(std::in_place_index<ThinkingConfig::Enabled>,
                          ThinkingEnabled{.budget_tokens = *reasoning->budget,
                                          .display = std::move(display),
                                          .unknown_fields = {}});
  }
  if (reasoning->mode == ThinkingMode::On) {
    return ThinkingConfig(std::in_place_index<ThinkingConfig::Adaptive>,
                          ThinkingAdaptive{.display = std::move(display), .unknown_fields = {}});
  }
  return std::nullopt;
}

// json_object is refused and json_schema becomes a "json_schema" format with its schema; any other
// format sets none. With neither a format nor an effort, no output_config is written.
Result<std::optional<OutputConfig>> render_output_config(const GatewayRequest& request) {
  using Format = gateway::GatewayResponseFormat;
  std::optional<OutputFormat> format;
  if (request.response_format) {
    if (std::holds_alternative<Format::JsonObject>(request.response_format->value)) {
      return std::unexpected(Error::NotImplemented{kJsonObject});
    }
    if (const auto* schema = std::get_if<Format::JsonSchema>(&request.response_format->value)) {
      format = OutputFormat{.type = "json_schema", .schema = schema->schema, .unknown_fields = {}};
    }
  }
  std::optional<std::string> effort;
  if (request.reasoning) effort = request.reasoning->effort;
  if (!format && !effort) return std::optional<OutputConfig>{};
  return std::optional<OutputConfig>(
      OutputConfig{.format = std::move(format), .effort = std::move(effort), .unknown_fields = {}});
}

// Takes the member out of the kept members and reads it with `read`; nothing
// when it is missing or does not read.
template <class Read>
auto take_read(KeptMembers& kept, std::string_view name, Read&& read)
    -> std::optional<typename decltype(read(std::declval<const json::Value&>()))::value_type> {
  // A member that is present but does not read is still taken, so it never reaches the unknown
  // fields.
  const json::Value* taken = kept.take(name);
  if (!taken) return std::nullopt;
  auto value = read(*taken);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

json::Object anthropic_extras(const gateway::Extras& extras, std::string_view provider_name) {
  return gateway::dialect_extras(extras, gateway::ANTHROPIC, provider_name);
}

// render_turns uses this to stop tool turns with their own content from being grouped.
bool has_content_override(const gateway::Extras& extras, std::string_view provider_name) {
  return anthropic_kept(extras, provider_name).contains("content");
}

gateway::Extras wrap_anthropic_extras(json::Object members) {
  return gateway::wrap_dialect_extras(gateway::ANTHROPIC, std::move(members));
}

Result<CreateMessageRequest> render_messages_request(const GatewayRequest& request, std::string_view provider_name,
                                                     std::optional<std::uint32_t> output_ceiling) {
  if (std::optional<Error> refusal = refusal_of(request)) return std::unexpected(std::move(*refusal));
  KeptMembers kept = anthropic_kept(request.extras, provider_name);

  // system_count counts only the leading System turns; a System turn anywhere later is refused.
  const auto system_end =
      std::ranges::find_if(request.messages, [](const GatewayMessage& m) { return m.role != Role::System; });
  const std::size_t system_count = static_cast<std::size_t>(system_end - request.messages.begin());
  if (std::any_of(system_end, request.messages.end(), [](const GatewayMessage& m) { return m.role == Role::System; })) {
    return std::unexpected(Error::NotImplemented{kLateSystem});
  }

  CreateMessageRequest out;
  // Turns start after the system turns, which render_system renders on their own.
  Result<std::vector<RequestMessage>> turns = render_turns(request.messages, system_count, provider_name);
  if (!turns) return std::unexpected(std::move(turns.error()));
  out.messages = std::move(*turns);

  Result<std::optional<SystemPrompt>> system = render_system(request.messages, system_count);
  if (!system) return std::unexpected(std::move(system.error()));

  // Tools are rendered only when no readable pass-through tools exist and the request has tools.
  out.tools = take_read(kept, "tools", tools_from_value);
  if (!out.tools && !request.tools.empty()) {
    Result<std::vector<Tool>> tools = render_tools(request.tools);
    if (!tools) return std::unexpected(std::move(tools.error()));
    out.tools = std::move(*tools);
  }

  // top_k has no named field, so it goes out among the unknown members unless a pass-through top_k
  // is already kept.
  if (request.top_k && !kept.contains("top_k")) kept.push_back("top_k", *request.top_k);

  out.model = request.model;

  // The request's own value comes first, then the output ceiling, then a pass-through value that
  // reads as a 32-bit count. With none of them, rendering fails.
  if (request.max_tokens) {
    out.max_tokens = *request.max_tokens;
  } else if (output_ceiling) {
    out.max_tokens = *output_ceiling;
  } else if (const json::Value* own = kept.take("max_tokens"); own && gateway::as_u32(*own)) {
    // A pass-through max_tokens is the one sent, so it also answers Anthropic's need for one.
    out.max_tokens = *gateway::as_u32(*own);
  } else {
    return std::unexpected(Error::InvalidInput{
        "'" + request.model +
        "' needs a max_tokens: Anthropic requires one and the roster documents no output ceiling for this model"});
  }

  out.system = take_read(kept, "system", system_prompt_from_value);
  if (!out.system) out.system = std::move(*system);

  out.temperature = request.temperature;
  out.top_p = request.top_p;

  out.stop_sequences = take_read(kept, "stop_sequences", stop_sequences_from_value);
  // A non-empty stop list is used only when no pass-through stop_sequences reads.
  if (!out.stop_sequences && !request.stop.empty()) out.stop_sequences = request.stop;

  // A request that is not streamed leaves stream absent rather than writing false.
  if (request.stream) out.stream = true;

  out.tool_choice = take_read(kept, "tool_choice", tool_choice_from_value);
  if (!out.tool_choice) out.tool_choice = render_tool_choice(request);

  out.thinking = take_read(kept, "thinking", thinking_config_from_value);
  if (!out.thinking) out.thinking = render_thinking(request.reasoning);

  out.output_config = take_read(kept, "output_config", output_config_from_value);
  if (!out.output_config) {
    Result<std::optional<OutputConfig>> config = render_output_config(request);
    if (!config) return std::unexpected(std::move(config.error()));
    out.output_config = std::move(*config);
  }

  gateway::settle_named_members(kept, out);
  // What is still kept after settling becomes the unknown members, which are written after the
  // named ones.
  out.unknown_fields = kept.rest();
  return out;
}

}  // namespace corvane::anthropic
