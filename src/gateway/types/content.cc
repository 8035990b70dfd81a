/*
 * Turns the neutral content types into JSON objects. Each variant kind becomes an object whose
 * first member is a tag ("kind" for media sources and reasoning details, "type" for content
 * parts), followed by its fields in a fixed order. Optional strings and cache hints that are unset
 * are left out. Nested values, such as a part's source, a reasoning detail or a tool result's
 * parts, are serialized by recursion. A Raw part is returned exactly as it stands.
 */
#include "gateway/types/content.h"

#include <utility>

#include "gateway/types/visitor.h"

namespace corvane::gateway {
namespace {

// Tagged objects are built member by member in their fixed order; every name
// is new, so none needs looking up.
json::Object tagged(std::string_view tag_name, std::string_view tag) {
  json::Object o;
  // push_back_new relies on the name being new. Every builder below adds each name once, right
  // after the tag.
  o.push_back_new(std::string(tag_name), tag);
  return o;
}

void put(json::Object& o, std::string_view name, json::Value value) {
  o.push_back_new(std::string(name), std::move(value));
}

void put_if(json::Object& o, std::string_view name, const std::optional<std::string>& value) {
  // An unset optional writes no member at all, not a JSON null.
  if (value) put(o, name, *value);
}

void put_cache(json::Object& o, const std::optional<CacheHint>& cache) {
  // A hint without a ttl still writes "cache": {}, so the presence of the hint itself is kept.
  if (cache) put(o, "cache", cache->serialize());
}

}  // namespace

json::Value CacheHint::serialize() const {
  json::Object o;
  // The object is returned through the json::Value return type, so an empty hint gives an empty
  // object.
  put_if(o, "ttl", ttl);
  return o;
}

json::Value MediaSource::serialize() const {
  return std::visit(Visitor{
                        [](const Url& s) {
                          json::Object o = tagged("kind", "url");
                          put(o, "url", s.url);
                          return o;
                        },
                        [](const Base64& s) {
                          json::Object o = tagged("kind", "base64");
                          put(o, "media_type", s.media_type);  // written also when empty
                          put(o, "data", s.data);
                          return o;
                        },
                        [](const ProviderFile& s) {
                          json::Object o = tagged("kind", "provider_file");
                          put(o, "id", s.id);
                          return o;
                        },
                    },
                    value);
}

json::Value ReasoningDetail::serialize() const {
  return std::visit(Visitor{
                        [](const Text& d) {
                          json::Object o = tagged("kind", "text");
                          put(o, "text", d.text);
                          // The signature is written only when set. A text detail without one is
                          // just kind and text.
                          put_if(o, "signature", d.signature);
                          return o;
                        },
                        [](const Summary& d) {
                          json::Object o = tagged("kind", "summary");
                          put(o, "summary", d.summary);
                          return o;
                        },
                        [](const Encrypted& d) {
                          json::Object o = tagged("kind", "encrypted");
                          put(o, "data", d.data);
                          return o;
                        },
                    },
                    value);
}

json::Value ContentPart::serialize() const {
  return std::visit(Visitor{
                        [](const Text& p) -> json::Value {
                          json::Object o = tagged("type", "text");
                          put(o, "text", p.text);
                          put_cache(o, p.cache);
                          return o;
                        },
                        [](const Image& p) -> json::Value {
                          // p is the Image itself even though the variant holds a Box<Image>,
                          // because Visitor unwraps the Box.
                          json::Object o = tagged("type", "image");
                          put(o, "source", p.source.serialize());
                          put_if(o, "detail", p.detail);
                          put_cache(o, p.cache);
                          return o;
                        },
                        [](const Audio& p) -> json::Value {
                          json::Object o = tagged("type", "audio");
                          put(o, "source", p.source.serialize());
                          put_if(o, "format", p.format);
                          return o;
                        },
                        [](const Document& p) -> json::Value {
                          json::Object o = tagged("type", "document");
                          put(o, "source", p.source.serialize());
                          put_if(o, "title", p.title);
                          put_cache(o, p.cache);
                          return o;
                        },
                        [](const ToolCall& p) -> json::Value {
                          json::Object o = tagged("type", "tool_call");
                          put(o, "id", p.id);
                          put(o, "name", p.name);
                          put(o, "arguments", p.arguments);
                          return o;
                        },
                        [](const ToolResult& p) -> json::Value {
                          json::Object o = tagged("type", "tool_result");
                          put(o, "call_id", p.call_id);
                          json::Array content;
                          content.reserve(p.content.size());
                          // Each nested part serializes through this same function, so tool
                          // results inside tool results nest to any depth. The array is sized to
                          // the part count first.
                          for (const ContentPart& part : p.content) content.push_back(part.serialize());
                          put(o, "content", std::move(content));
                          // The flag is written only when true. A false is_error leaves the member
                          // out rather than writing false.
                          if (p.is_error) put(o, "is_error", true);
                          return o;
                        },
                        [](const Reasoning& p) -> json::Value {
                          json::Object o = tagged("type", "reasoning");
                          put(o, "detail", p.detail.serialize());
                          // provenance and id follow the detail, each only when set.
                          put_if(o, "provenance", p.provenance);
                          put_if(o, "id", p.id);
                          return o;
                        },
                        [](const Raw& p) { return p.value; },
                    },
                    value);
}

}  // namespace corvane::gateway
