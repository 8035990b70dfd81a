// Content of the neutral model: the pieces of a turn or whole reply
// (ContentPart) and the fragments of a streamed choice (ContentDelta).
//
// Both provider dialects translate to and from these; a piece with no neutral
// form is kept as raw JSON so that nothing a caller or provider sent is lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gateway/types/box.h"
#include "json/value.h"

namespace corvane::gateway {

// A prompt-cache hint on a part, a tool or the whole request.
struct CacheHint {
  std::optional<std::string> ttl;  // the cache lifetime as the caller wrote it

  // {"ttl": ...}, or {} without a lifetime.
  [[nodiscard]] json::Value serialize() const;
  friend bool operator==(const CacheHint&, const CacheHint&) = default;
};

// Where the bytes of an image, audio clip or document are.
struct MediaSource {
  struct Url {
    std::string url;
    friend bool operator==(const Url&, const Url&) = default;
  };
  struct Base64 {
    std::string media_type;  // empty when the sender gave none
    std::string data;        // the base64 text, without any prefix
    friend bool operator==(const Base64&, const Base64&) = default;
  };
  struct ProviderFile {
    std::string id;  // issued by a provider's files service
    friend bool operator==(const ProviderFile&, const ProviderFile&) = default;
  };

  std::variant<Url, Base64, ProviderFile> value;

  // An object tagged by its first member "kind".
  [[nodiscard]] json::Value serialize() const;
  friend bool operator==(const MediaSource&, const MediaSource&) = default;
};

// The content of a reasoning part.
struct ReasoningDetail {
  struct Text {
    std::string text;
    std::optional<std::string> signature;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Summary {
    std::string summary;
    friend bool operator==(const Summary&, const Summary&) = default;
  };
  struct Encrypted {
    std::string data;  // opaque
    friend bool operator==(const Encrypted&, const Encrypted&) = default;
  };

  std::variant<Text, Summary, Encrypted> value;

  // An object tagged by its first member "kind".
  [[nodiscard]] json::Value serialize() const;
  friend bool operator==(const ReasoningDetail&, const ReasoningDetail&) = default;
};

// One piece of a turn or of a whole reply. Only text, images and documents
// carry a cache hint.
struct ContentPart {
  struct Text {
    std::string text;
    std::optional<CacheHint> cache;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    MediaSource source;
    std::optional<std::string> detail;  // the OpenAI detail word
    std::optional<CacheHint> cache;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Audio {
    MediaSource source;
    std::optional<std::string> format;  // for example "mp3"
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct Document {
    MediaSource source;
    std::optional<std::string> title;
    std::optional<CacheHint> cache;
    friend bool operator==(const Document&, const Document&) = default;
  };
  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // exactly as the model wrote them; never parsed here
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct ToolResult {
    std::string call_id;
    std::vector<ContentPart> content;  // nested to any depth
    bool is_error = false;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct Reasoning {
    ReasoningDetail detail;
    std::optional<std::string> provenance;  // "openai_compat" or "anthropic": who produced it
    std::optional<std::string> id;
    friend bool operator==(const Reasoning&, const Reasoning&) = default;
  };
  // A piece with no neutral form (a refusal, a custom tool call, an unknown kind), kept exactly.
  struct Raw {
    json::Value value;
    friend bool operator==(const Raw&, const Raw&) = default;
  };

  // The large kinds are held out of line, so that a reply of many small text
  // parts costs little more per part than a text part.
  std::variant<Text, Box<Image>, Box<Audio>, Box<Document>, Box<ToolCall>, ToolResult, Box<Reasoning>, Raw>
      value;

  // The part's JSON form: an object whose first member "type" is the variant's
  // tag, followed by its members with absent ones omitted; a raw part is its
  // value unchanged.
  [[nodiscard]] json::Value serialize() const;
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// One fragment of a streamed choice.
struct ContentDelta {
  struct Text {
    std::string text;  // a piece of the message content
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Reasoning {
    std::string text;
    std::string provenance;  // "openai_compat" or "anthropic"
    friend bool operator==(const Reasoning&, const Reasoning&) = default;
  };
  // A fragment carries only what its chunk or event carried.
  struct ToolCall {
    std::optional<std::string> id;
    // The producer's type word: "function" (or absent) from OpenAI-compatible
    // chunks, "tool_use" from Anthropic stream events.
    std::optional<std::string> call_type;
    std::optional<std::string> name;
    std::optional<std::string> arguments;
    std::uint32_t index = 0;  // the producer's own number of the tool call
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  // A fragment with no neutral form, kept whole.
  struct Raw {
    json::Value value;
    friend bool operator==(const Raw&, const Raw&) = default;
  };

  // A tool call fragment is held out of line, so that a chunk of many small
  // text fragments costs little more per fragment than its text.
  std::variant<Text, Reasoning, Box<ToolCall>, Raw> value;

  friend bool operator==(const ContentDelta&, const ContentDelta&) = default;
};

}  // namespace corvane::gateway
