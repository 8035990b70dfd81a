// Neutral building blocks for the Messages translation tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/types/content.h"
#include "gateway/types/request.h"
#include "openai_compat_translate/translate_fixtures.h"

namespace corvane::anthropic::fixtures {

using gateway::ContentPart;
using gateway::GatewayMessage;
using gateway::GatewayRequest;
using gateway::MediaSource;
using gateway::Role;
using openai::fixtures::object_of;
using openai::fixtures::value_of;

// An empty `cache` leaves the part with no cache hint, so no cache_control is written for it.
inline ContentPart text(std::string t, std::optional<gateway::CacheHint> cache = {}) {
  return {ContentPart::Text{.text = std::move(t), .cache = std::move(cache)}};
}
// `arguments` stays raw text here; the renderer parses it later.
inline ContentPart tool_call(std::string id, std::string name, std::string arguments) {
  return {ContentPart::ToolCall{.id = std::move(id), .name = std::move(name), .arguments = std::move(arguments)}};
}
// A tool result nests other parts as its content. `is_error` defaults to false.
inline ContentPart tool_result(std::string id, std::vector<ContentPart> content, bool is_error = false) {
  return {ContentPart::ToolResult{.call_id = std::move(id), .content = std::move(content), .is_error = is_error}};
}
// The part holds one Text detail and no id. `provenance` is kept as given, so tests can vary its
// value or leave it empty.
inline ContentPart reasoning(std::string t, std::optional<std::string> provenance,
                             std::optional<std::string> signature = {}) {
  return {ContentPart::Reasoning{
      .detail = {gateway::ReasoningDetail::Text{.text = std::move(t), .signature = std::move(signature)}},
      .provenance = std::move(provenance),
      .id = {}}};
}
inline MediaSource url(std::string u) { return {MediaSource::Url{std::move(u)}}; }
inline MediaSource inline_bytes(std::string media_type, std::string data) {
  return {MediaSource::Base64{.media_type = std::move(media_type), .data = std::move(data)}};
}
// Images always carry detail "high" and no cache hint, and audio always carries format "mp3", so
// tests vary only the source.
inline ContentPart image(MediaSource source) {
  return {ContentPart::Image{.source = std::move(source), .detail = "high", .cache = {}}};
}
inline ContentPart audio(MediaSource source) {
  return {ContentPart::Audio{.source = std::move(source), .format = "mp3"}};
}
inline ContentPart document(MediaSource source, std::optional<std::string> title = {}) {
  return {ContentPart::Document{.source = std::move(source), .title = std::move(title), .cache = {}}};
}
// value_of parses the text, so `json_text` must be readable JSON, and the Raw part holds the
// parsed value.
inline ContentPart raw(std::string_view json_text) { return {ContentPart::Raw{value_of(json_text)}}; }

inline GatewayMessage turn(Role role, std::vector<ContentPart> parts, gateway::Extras extras = {}) {
  return {.role = role, .parts = std::move(parts), .extras = std::move(extras)};
}

// Wraps the parsed object as extras under the ANTHROPIC dialect key, the way a request's
// dialect-specific members are kept.
inline gateway::Extras anthropic_kept(std::string_view object_text) {
  return gateway::wrap_dialect_extras(gateway::ANTHROPIC, object_of(object_text));
}

// A model and max_tokens are filled in, so a test states only the messages it cares about.
inline GatewayRequest neutral(std::vector<GatewayMessage> messages = {}) {
  GatewayRequest r;
  r.model = "claude";
  r.max_tokens = 64;
  r.messages = std::move(messages);
  return r;
}

// Only name and parameters are set. Description, strict, cache and extras keep their defaults
// until a test assigns them.
inline gateway::ToolSpec tool(std::string name, json::Value parameters) {
  gateway::ToolSpec t;
  t.name = std::move(name);
  t.parameters = std::move(parameters);
  return t;
}

}  // namespace corvane::anthropic::fixtures
