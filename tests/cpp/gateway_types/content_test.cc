/*
 * Tests the JSON written for each ContentPart kind, and the in-memory cost of ContentPart and
 * ContentDelta. Each case pairs a part with the tree serialize must give, built with obj and arr.
 * Absent optional members are left out, while an empty CacheHint still writes an empty cache
 * object. Tool results nest recursively, and a Visitor reaches an out-of-line kind by its own
 * type, both to read it and to change it.
 */
#include "gateway/types/content.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "gateway/types/visitor.h"
#include "gateway_types/json_builders.h"

namespace corvane::gateway {
namespace {

// Shared by the image and document cases, so each of those cases differs only in its own members.
const MediaSource URL{MediaSource::Url{"https://x/a.png"}};
const json::Value URL_JSON = obj({{"kind", "url"}, {"url", "https://x/a.png"}});

// Every written object starts with type, then the kind's members. Optional members that are
// nullopt are omitted; for example, an Image with no detail and no cache writes only type and
// source.
TEST(ContentPartJson, EachVariantWritesTypeThenItsMembers) {
  const struct {
    ContentPart part;
    json::Value json;
  } cases[] = {
      {{ContentPart::Text{"hi", std::nullopt}}, obj({{"type", "text"}, {"text", "hi"}})},
      {{ContentPart::Text{"hi", CacheHint{"5m"}}},
       obj({{"type", "text"}, {"text", "hi"}, {"cache", obj({{"ttl", "5m"}})}})},
      {{ContentPart::Text{"hi", CacheHint{}}}, obj({{"type", "text"}, {"text", "hi"}, {"cache", obj({})}})},
      {{ContentPart::Image{URL, std::nullopt, std::nullopt}}, obj({{"type", "image"}, {"source", URL_JSON}})},
      {{ContentPart::Image{URL, "low", CacheHint{}}},
       obj({{"type", "image"}, {"source", URL_JSON}, {"detail", "low"}, {"cache", obj({})}})},
      {{ContentPart::Image{URL, std::nullopt, CacheHint{"1h"}}},
       obj({{"type", "image"}, {"source", URL_JSON}, {"cache", obj({{"ttl", "1h"}})}})},
      {{ContentPart::Audio{{MediaSource::Base64{"", "QUJD"}}, std::nullopt}},
       obj({{"type", "audio"}, {"source", obj({{"kind", "base64"}, {"media_type", ""}, {"data", "QUJD"}})}})},
      {{ContentPart::Audio{{MediaSource::Base64{"audio/wav", "QUJD"}}, "wav"}},
       obj({{"type", "audio"},
            {"source", obj({{"kind", "base64"}, {"media_type", "audio/wav"}, {"data", "QUJD"}})},
            {"format", "wav"}})},
      {{ContentPart::Document{{MediaSource::ProviderFile{"file-1"}}, "Report", CacheHint{}}},
       obj({{"type", "document"},
            {"source", obj({{"kind", "provider_file"}, {"id", "file-1"}})},
            {"title", "Report"},
            {"cache", obj({})}})},
      {{ContentPart::Document{URL, std::nullopt, std::nullopt}},
       obj({{"type", "document"}, {"source", URL_JSON}})},
      // The arguments stay a string, never parsed.
      {{ContentPart::ToolCall{"call_1", "f", R"({"a":1})"}},
       obj({{"type", "tool_call"}, {"id", "call_1"}, {"name", "f"}, {"arguments", R"({"a":1})"}})},
      {{ContentPart::Reasoning{{ReasoningDetail::Text{"think", std::nullopt}}, std::nullopt, std::nullopt}},
       obj({{"type", "reasoning"}, {"detail", obj({{"kind", "text"}, {"text", "think"}})}})},
      {{ContentPart::Reasoning{{ReasoningDetail::Text{"think", "sig"}}, "anthropic", "r1"}},
       obj({{"type", "reasoning"},
            {"detail", obj({{"kind", "text"}, {"text", "think"}, {"signature", "sig"}})},
            {"provenance", "anthropic"},
            {"id", "r1"}})},
      {{ContentPart::Reasoning{{ReasoningDetail::Summary{"short"}}, "openai_compat", std::nullopt}},
       obj({{"type", "reasoning"},
            {"detail", obj({{"kind", "summary"}, {"summary", "short"}})},
            {"provenance", "openai_compat"}})},
      {{ContentPart::Reasoning{{ReasoningDetail::Encrypted{"opaque"}}, std::nullopt, "r2"}},
       obj({{"type", "reasoning"},
            {"detail", obj({{"kind", "encrypted"}, {"data", "opaque"}})},
            {"id", "r2"}})},
      // A raw part is its value, with no "type" added.
      {{ContentPart::Raw{"x"}}, "x"},
      {{ContentPart::Raw{obj({{"type", "refusal"}, {"refusal", "no"}})}},
       obj({{"type", "refusal"}, {"refusal", "no"}})},
  };
  // The whole tree is compared, so an extra or missing member fails the case.
  for (const auto& c : cases) EXPECT_EQ(c.part.serialize(), c.json);
}

TEST(ContentPartJson, ToolResultsNestAndMarkOnlyErrors) {
  // The inner result is an error, so it writes is_error true inside the outer result's content
  // array.
  const ContentPart inner{ContentPart::ToolResult{"c2", {{ContentPart::Text{"boom", std::nullopt}}}, true}};
  const ContentPart outer{
      ContentPart::ToolResult{"c1", {{ContentPart::Text{"a", std::nullopt}}, inner}, false}};
  EXPECT_EQ(outer.serialize(),
            obj({{"type", "tool_result"},
                 {"call_id", "c1"},
                 {"content", arr({obj({{"type", "text"}, {"text", "a"}}),
                                  obj({{"type", "tool_result"},
                                       {"call_id", "c2"},
                                       {"content", arr({obj({{"type", "text"}, {"text", "boom"}})})},
                                       {"is_error", true}})})}}));
  // A non-error result leaves is_error out, and an empty content list still writes an empty array.
  EXPECT_EQ((ContentPart{ContentPart::ToolResult{"c3", {}, false}}.serialize()),
            obj({{"type", "tool_result"}, {"call_id", "c3"}, {"content", arr({})}}));
}

// A reply may hold millions of small text parts, and a chunk many small text
// fragments: the other kinds are held out of line, so that a part or fragment
// costs its text and little more. A visitor sees an
// out-of-line part as what it holds, ahead of any catch-all, and may change it.
TEST(ContentPart, OutOfLineKindsAreVisitedAsWhatTheyHold) {
  // The bounds leave only one pointer's width beyond the inline Text or Reasoning kind, so making
  // a larger kind inline would fail here.
  EXPECT_LE(sizeof(ContentPart), sizeof(ContentPart::Text) + sizeof(void*));
  EXPECT_LE(sizeof(ContentDelta), sizeof(ContentDelta::Reasoning) + sizeof(void*));

  ContentPart part{ContentPart::ToolCall{"c", "f", "{}"}};
  // The copy is independent of the out-of-line value: renaming the call in part leaves original's
  // name as f.
  const ContentPart original = part;
  const auto name = [](const ContentPart& p) {
    // The ToolCall overload must be chosen over the generic lambda, even though the variant holds
    // that kind out of line.
    return std::visit(Visitor{[](const ContentPart::ToolCall& call) { return call.name; },
                              [](const auto&) { return std::string("other"); }},
                      p.value);
  };
  std::visit(Visitor{[](ContentPart::ToolCall& call) { call.name = "g"; }, [](auto&) {}}, part.value);
  EXPECT_EQ(name(part), "g");
  EXPECT_EQ(name(original), "f");
  // A Text part whose text is f still reaches the catch-all, so the match goes by kind, not by
  // content.
  EXPECT_EQ(name(ContentPart{ContentPart::Text{"f", std::nullopt}}), "other");
}

}  // namespace
}  // namespace corvane::gateway
