// The records a roster text is read into, and the reader that fills them.
//
// A roster is one YAML document: providers by name, each with its base URL,
// how it authenticates and its models by routable key. The built-in roster and
// a caller's roster file share this schema. Checking names and keys, merging
// sources and building the loaded `Registry` happen in load.h.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::registry {

// The surface a model serves: the wire protocol followed by the endpoint, so
// the surface alone says which format a model speaks. Whole and streamed
// replies are separate surfaces.
enum class Api : std::uint8_t {
  OpenAiCompatChatCompletions,
  OpenAiCompatChatCompletionsStream,
  OpenAiCompatResponses,  // accepted in a roster, never selected by a request
  AnthropicMessages,
  AnthropicMessagesStream,
};
inline constexpr Api kApis[] = {Api::OpenAiCompatChatCompletions, Api::OpenAiCompatChatCompletionsStream,
                                Api::OpenAiCompatResponses, Api::AnthropicMessages,
                                Api::AnthropicMessagesStream};

// The word a roster writes, e.g. "anthropic_messages".
std::string_view api_word(Api api) noexcept;
// How messages print a surface, e.g. "AnthropicMessages".
std::string_view api_display_name(Api api) noexcept;

// A provider's authentication mode when the roster gives one.
enum class Auth : std::uint8_t {
  None,   // the provider is sent no credential
  OAuth,  // the provider gets a token the system obtains itself
};

struct SupportedApi {
  Api api = Api::OpenAiCompatChatCompletions;

  friend bool operator==(const SupportedApi&, const SupportedApi&) = default;
};

// Limits recorded for a model. Nothing enforces them; the Anthropic renderer
// sends `max_output_tokens` when a request gives no `max_tokens`.
struct Capabilities {
  std::optional<std::uint32_t> max_input_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::uint32_t> max_concurrent_requests;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct ModelEntry {
  std::vector<SupportedApi> supported_apis;
  std::optional<std::string> model;  // the upstream name; else the key's last segment
  Capabilities capabilities;
  std::optional<std::string> deprecation_date;  // as written, never compared with a calendar

  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

// Name maps are ordered by byte order of their keys; a name given twice in one
// mapping keeps the later entry.
template <typename T>
using NameMap = std::map<std::string, T, std::less<>>;

struct ProviderEntry {
  std::string base_url;
  std::optional<std::string> env_api_key;
  std::optional<Auth> auth;
  NameMap<ModelEntry> models;  // absent and empty read alike

  friend bool operator==(const ProviderEntry&, const ProviderEntry&) = default;
};

struct RegistryFile {
  NameMap<ProviderEntry> providers;

  friend bool operator==(const RegistryFile&, const RegistryFile&) = default;
};

// Reads one roster text (one YAML document). A refusal is one message naming
// the problem, the path of keys to it and its line and column, e.g.
// "providers.openai.models.\"openai/gpt-5\".capabilities.max_input_tokens:
// invalid value: integer `4294967296`, expected u32 at line 9 column 29".
std::expected<RegistryFile, std::string> read_registry_file(std::string_view text);

}  // namespace corvane::registry
