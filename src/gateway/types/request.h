// The provider-neutral request that both dialects render from.
//
// Plain data with value semantics. A three-valued flag (unset, false, true) is
// an optional<bool>; there is no null state anywhere in the neutral model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gateway/types/content.h"
#include "gateway/types/extras.h"
#include "gateway/types/role.h"
#include "gateway/types/snapshot.h"
#include "json/value.h"

namespace corvane::gateway {

// One turn of a request.
struct GatewayMessage {
  Role role = Role::User;
  std::vector<ContentPart> parts;
  // From a chat-completions request its "openai_compat" object holds, among
  // others, the turn's wire content, tool calls and a non-canonical role word,
  // which the OpenAI-compatible renderer sends in preference to the parts.
  Extras extras;

  friend bool operator==(const GatewayMessage&, const GatewayMessage&) = default;
};

// One tool definition.
struct ToolSpec {
  std::string name;
  std::optional<std::string> description;
  json::Value parameters;  // the arguments schema; null means the tool has none
  std::optional<bool> strict;
  std::optional<CacheHint> cache;
  Extras extras;

  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

struct GatewayToolChoice {
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Required {
    friend bool operator==(const Required&, const Required&) = default;
  };
  struct Named {
    std::string name;
    friend bool operator==(const Named&, const Named&) = default;
  };

  std::variant<Auto, None, Required, Named> value;

  friend bool operator==(const GatewayToolChoice&, const GatewayToolChoice&) = default;
};

struct GatewayResponseFormat {
  struct Text {
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct JsonObject {
    friend bool operator==(const JsonObject&, const JsonObject&) = default;
  };
  struct JsonSchema {
    std::string name;
    json::Value schema;  // null when the caller gave none
    std::optional<bool> strict;
    friend bool operator==(const JsonSchema&, const JsonSchema&) = default;
  };

  std::variant<Text, JsonObject, JsonSchema> value;

  friend bool operator==(const GatewayResponseFormat&, const GatewayResponseFormat&) = default;
};

enum class ThinkingMode : std::uint8_t { Off, On };

// Present on a request only when reasoning was asked for. A chat-completions
// request sets only `effort`; the others exist for the Anthropic renderer.
struct ReasoningConfig {
  std::optional<std::string> effort;    // as the caller wrote it, e.g. "low"
  std::optional<std::uint32_t> budget;  // tokens
  std::optional<ThinkingMode> mode;
  std::optional<bool> exclude;  // leave reasoning out of the reply

  friend bool operator==(const ReasoningConfig&, const ReasoningConfig&) = default;
};

struct GatewayRequest {
  std::string model;  // the candidate's upstream name, not the name the caller asked for
  std::vector<GatewayMessage> messages;
  std::vector<ToolSpec> tools;
  std::optional<GatewayToolChoice> tool_choice;
  std::optional<GatewayResponseFormat> response_format;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::uint32_t> max_tokens;  // output-token ceiling
  std::vector<std::string> stop;
  bool stream = false;
  std::optional<bool> include_usage;
  std::optional<bool> parallel_tool_calls;
  std::optional<ReasoningConfig> reasoning;
  std::optional<CacheHint> cache;  // request-level hint
  std::optional<WireSnapshot> snapshot;
  Extras extras;

  friend bool operator==(const GatewayRequest&, const GatewayRequest&) = default;
};

}  // namespace corvane::gateway
