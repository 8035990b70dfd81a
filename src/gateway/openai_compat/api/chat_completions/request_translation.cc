/*
 * Converts chat-completions requests into the gateway's neutral request, and renders neutral
 * requests back out for a provider. gateway_request_from_openai consumes a parsed request in two
 * steps. It fills the neutral fields first, moving text out only where the wire snapshot already
 * holds that member. It then stores the wire forms it read, with every unknown member, as
 * OpenAI-compatible extras on the request and on each turn. render_openai_request refuses what
 * this dialect cannot carry, then for each member prefers the kept wire form from the consumed
 * extras over the neutral field.
 */
#include "gateway/openai_compat/api/chat_completions/request_translation.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include "gateway/openai_compat/api/chat_completions/pass_through.h"
#include "gateway/openai_compat/api/chat_completions/tri_value.h"
#include "gateway/types/extras.h"
#include "gateway/types/role.h"
#include "gateway/types/visitor.h"

namespace corvane::openai {
namespace {

using gateway::ContentPart;
using gateway::GatewayMessage;
using gateway::GatewayRequest;
using gateway::MediaSource;
using gateway::Visitor;

using TextPart = ChatCompletionRequestMessageContentPartText;
using ImagePart = ChatCompletionRequestMessageContentPartImage;
using AudioPart = ChatCompletionRequestMessageContentPartAudio;
using FilePart = ChatCompletionRequestMessageContentPartFile;
using RefusalPart = ChatCompletionRequestMessageContentPartRefusal;

// The renderer's refusals, in the order they are tested.
constexpr gateway::StaticText CACHE_HINTS = "cache hints on the openai_compat renderer";
constexpr gateway::StaticText FAILED_TOOL_RESULT = "a failed tool result on the openai_compat renderer";
constexpr gateway::StaticText REASONING_BUDGET =
    "a reasoning budget or exclusion on the openai_compat renderer";
constexpr gateway::StaticText REASONING_WITHOUT_EFFORT =
    "reasoning without an effort on the openai_compat renderer";
constexpr gateway::StaticText TOOL_WITHOUT_SCHEMA =
    "a tool with no arguments schema on the openai_compat renderer";

// Wraps a refusal text as NotImplemented, both for refusal_of's result and for a tool without a
// schema.
gateway::Error not_implemented(gateway::StaticText text) { return gateway::Error::NotImplemented{text}; }

// ---- request to neutral ---------------------------------------------------

// An inline image travels as a data URL: "data:{media type};base64,{data}".
MediaSource image_source(std::string_view url) {
  // Example: "data:image/png;base64,xyz" gives media type "image/png" and data "xyz".
  // "data:image/png,xyz" lacks the base64 marker, so, like any other text, it stays a Url holding
  // the whole string.
  constexpr std::string_view DATA = "data:";
  constexpr std::string_view BASE64 = ";base64,";
  if (url.starts_with(DATA)) {
    // The marker is searched for only after the prefix, and its first match ends the media type,
    // so "data:;base64,x" yields an empty media type.
    const std::size_t mark = url.find(BASE64, DATA.size());
    if (mark != std::string::npos) {
      return {MediaSource::Base64{.media_type = std::string(url.substr(DATA.size(), mark - DATA.size())),
                                  .data = std::string(url.substr(mark + BASE64.size()))}};
    }
  }
  return {MediaSource::Url{std::string(url)}};
}

// A wire member for a neutral field. The record's wire form is kept too: when
// the snapshot holds it the member is `taken`; otherwise it is copied, and
// the form, written from the record afterwards, takes the record apart. So
// each text is copied once either way, and the members nobody knows never are.
template <class T>
T give(T& member, bool taken) {
  // A taken member is left moved-from, so nothing may read it again in the same translation.
  if (taken) return std::move(member);
  return member;
}

template <class Record>
json::Value raw_form(Record& record, bool taken) {
  // std::as_const sends the copying path through a const reference, so the record stays whole for
  // its later wire form; the taken path consumes it.
  return taken ? json::to_value(std::move(record)) : json::to_value(std::as_const(record));
}

// Maps one wire content part to a neutral part. Kinds with no neutral field (a refusal, a file
// with neither id nor data, an unrecognised part) travel as Raw holding their wire JSON.
ContentPart part_from_openai(ChatCompletionRequestMessageContentPart& part, bool taken) {
  return std::visit(
      Visitor{
          [&](TextPart& p) -> ContentPart {
            return {ContentPart::Text{.text = give(p.text, taken), .cache = {}}};
          },
          [&](ImagePart& p) -> ContentPart {
            // The url is only read, never given: image_source copies what it needs from the view.
            return {ContentPart::Image{.source = image_source(p.image_url.url),
                                       .detail = give(p.image_url.detail, taken),
                                       .cache = {}}};
          },
          [&](AudioPart& p) -> ContentPart {
            // The media type is built from the format before give can move the format out on the
            // next line; with format "wav" it is "audio/wav".
            MediaSource source{MediaSource::Base64{.media_type = "audio/" + p.input_audio.format,
                                                   .data = give(p.input_audio.data, taken)}};
            return {
                ContentPart::Audio{.source = std::move(source), .format = give(p.input_audio.format, taken)}};
          },
          [&](FilePart& p) -> ContentPart {
            // A file id wins over inline data: the provider already holds the bytes.
            if (p.file.file_id) {
              return {
                  ContentPart::Document{.source = {MediaSource::ProviderFile{give(*p.file.file_id, taken)}},
                                        .title = give(p.file.filename, taken),
                                        .cache = {}}};
            }
            // Inline file data carries no media type on this wire, so the neutral source's media
            // type stays empty.
            if (p.file.file_data) {
              return {ContentPart::Document{
                  .source = {MediaSource::Base64{.media_type = {}, .data = give(*p.file.file_data, taken)}},
                  .title = give(p.file.filename, taken),
                  .cache = {}}};
            }
            // A file with neither an id nor data keeps the whole part's wire form.
            return {ContentPart::Raw{raw_form(p, taken)}};
          },
          [&](RefusalPart& p) -> ContentPart { return {ContentPart::Raw{raw_form(p, taken)}}; },
          [&](json::Value& raw) -> ContentPart { return {ContentPart::Raw{give(raw, taken)}}; },
      },
      part.as_variant());
}

// A plain string becomes a single Text part; an empty list gives no parts.
std::vector<ContentPart> parts_from_openai(ChatCompletionRequestMessageContent& content, bool taken) {
  std::vector<ContentPart> parts;
  std::visit(Visitor{
                 [&](std::string& text) {
                   parts.push_back({ContentPart::Text{.text = give(text, taken), .cache = {}}});
                 },
                 [&](std::vector<ChatCompletionRequestMessageContentPart>& list) {
                   // Each wire part yields exactly one neutral part, so the reserve matches the
                   // list.
                   parts.reserve(list.size());
                   for (ChatCompletionRequestMessageContentPart& part : list)
                     parts.push_back(part_from_openai(part, taken));
                 },
             },
             content.as_variant());
  return parts;
}

// Builds one neutral turn. written is this turn's object in the wire snapshot, or null; a member
// whose written form is found there has its values taken rather than copied.
GatewayMessage turn_from_openai(ChatCompletionRequestMessage& message, const json::Object* written) {
  GatewayMessage turn;
  // role.word, when set, is kept below as the turn's "role" member, so render_turn can send the
  // caller's word back instead of role_word's.
  gateway::OpenAiRole role = gateway::role_from_openai(message.role);
  turn.role = role.role;
  const json::Value* written_content = written_member(written, message.unknown_fields, "content");
  const json::Value* written_calls = written_member(written, message.unknown_fields, "tool_calls");

  // Absent and null content both leave the turn without parts here.
  if (message.content.has_value()) {
    turn.parts = parts_from_openai(message.content.value(), written_content != nullptr);
  }
  // A turn with a tool_call_id becomes one ToolResult wrapping the parts built so far, never
  // marked as an error. The id is copied, not given, because it is moved into the kept members
  // further down.
  if (message.tool_call_id) {
    std::vector<ContentPart> content = std::move(turn.parts);
    // A moved-from vector is valid but unspecified, so it is cleared before reuse.
    turn.parts.clear();
    turn.parts.push_back({ContentPart::ToolResult{
        .call_id = *message.tool_call_id, .content = std::move(content), .is_error = false}});
  }
  // Calls follow any content or tool result in the parts. Function calls become ToolCall parts;
  // any other call is kept whole as Raw.
  if (message.tool_calls) {
    const bool taken = written_calls != nullptr;
    turn.parts.reserve(turn.parts.size() + message.tool_calls->size());
    for (ChatCompletionMessageToolCallUnion& call : *message.tool_calls) {
      if (auto* function = std::get_if<ChatCompletionMessageToolCall>(&call.as_variant())) {
        turn.parts.push_back({ContentPart::ToolCall{.id = give(function->id, taken),
                                                    .name = give(function->function.name, taken),
                                                    .arguments = give(function->function.arguments, taken)}});
      } else {
        turn.parts.push_back({ContentPart::Raw{
            raw_form(std::get<ChatCompletionMessageCustomToolCall>(call.as_variant()), taken)}});
      }
    }
  }

  // The turn's wire form rides along for the OpenAI-compatible renderer.
  json::Object kept = std::move(message.unknown_fields);
  if (role.word) kept.insert("role", std::move(*role.word));
  // This runs only after the parts are built, because to_value moves message.content apart. A null
  // content is kept as well; only an absent one is not.
  if (!message.content.is_absent()) {
    kept.insert("content", written_form(written_content, [&] {
                  return ChatCompletionRequestMessageContent::to_value(std::move(message.content));
                }));
  }
  if (message.tool_calls) {
    kept.insert("tool_calls",
                written_form(written_calls, [&] { return json::to_value(std::move(*message.tool_calls)); }));
  }
  if (message.tool_call_id) kept.insert("tool_call_id", std::move(*message.tool_call_id));
  // render_turn later consumes these extras through KeptMembers to rebuild the wire message.
  turn.extras = gateway::wrap_openai_extras(std::move(kept));
  return turn;
}

gateway::ToolSpec tool_from_openai(ChatCompletionTool& tool, bool taken) {
  gateway::ToolSpec spec;
  // A tool without a function uses its type word as its name. That word is copied before raw_form
  // may consume the tool, and the tool keeps its whole wire form in the extras.
  if (!tool.function) {
    // A tool of another kind (a built-in search, say) keeps its whole wire form.
    spec.name = tool.type;
    spec.extras = gateway::wrap_openai_extras(std::move(raw_form(tool, taken).as_object()));
    return spec;
  }
  FunctionObject& function = *tool.function;
  spec.name = give(function.name, taken);
  spec.description = give(function.description, taken);
  // Parameters and strict are set only when the wire tool has them; a function tool's extras hold
  // only its type word.
  if (function.parameters) spec.parameters = give(*function.parameters, taken);
  if (function.strict.has_value()) spec.strict = function.strict.value();
  json::Object type;
  type.push_back_new("type", give(tool.type, taken));
  spec.extras = gateway::wrap_openai_extras(std::move(type));
  return spec;
}

// A json_schema format maps to JsonSchema. Any type word other than "text" or "json_object" yields
// nullopt, which leaves the neutral format unset while its wire form is still kept as an extra.
std::optional<gateway::GatewayResponseFormat> response_format_from_openai(
    ChatCompletionResponseFormat& format, bool taken) {
  using Format = gateway::GatewayResponseFormat;
  return std::visit(Visitor{
                        [&](ResponseFormatJsonSchema& f) -> std::optional<Format> {
                          JsonSchemaDefinition& schema = f.json_schema;
                          Format::JsonSchema out{
                              .name = give(schema.name, taken), .schema = {}, .strict = {}};
                          if (schema.schema) out.schema = give(*schema.schema, taken);
                          if (schema.strict.has_value()) out.strict = schema.strict.value();
                          return Format{std::move(out)};
                        },
                        [](const ResponseFormatSimple& f) -> std::optional<Format> {
                          // Only these two type words are recognised, and the match is exact.
                          if (f.type == "text") return Format{Format::Text{}};
                          if (f.type == "json_object") return Format{Format::JsonObject{}};
                          return std::nullopt;
                        },
                    },
                    format.as_variant());
}

// Only the function name of a named choice is read. An unknown mode word or a raw value yields
// nullopt; its wire form is still kept as an extra.
std::optional<gateway::GatewayToolChoice> tool_choice_from_openai(
    const ChatCompletionToolChoiceOption& choice) {
  using Choice = gateway::GatewayToolChoice;
  return std::visit(Visitor{
                        [](const ChatCompletionNamedToolChoice& c) -> std::optional<Choice> {
                          return Choice{Choice::Named{c.function.name}};
                        },
                        [](const std::string& mode) -> std::optional<Choice> {
                          if (mode == "auto") return Choice{Choice::Auto{}};
                          if (mode == "none") return Choice{Choice::None{}};
                          if (mode == "required") return Choice{Choice::Required{}};
                          return std::nullopt;
                        },
                        [](const json::Value&) -> std::optional<Choice> { return std::nullopt; },
                    },
                    choice.as_variant());
}

// Absent and null both become nullopt; the difference survives only in the kept wire form.
template <class T>
std::optional<T> optional_of(const json::Tri<T>& member) {
  if (member.has_value()) return member.value();
  return std::nullopt;
}

// ---- neutral to provider request ------------------------------------------

bool part_has_cache_hint(const ContentPart& part) {
  return std::visit(Visitor{
                        [](const ContentPart::Text& p) { return p.cache.has_value(); },
                        [](const ContentPart::Image& p) { return p.cache.has_value(); },
                        [](const ContentPart::Document& p) { return p.cache.has_value(); },
                        [](const ContentPart::ToolResult& p) { return any_part_has_cache_hint(p.content); },
                        [](const auto&) { return false; },
                    },
                    part.value);
}

// Only the first matching refusal is returned: a request with both a cache hint and a failed tool
// result gets the cache one. Cache hints count at request level, on any tool, and on any part
// however deeply nested in tool results.
std::optional<gateway::StaticText> refusal_of(const GatewayRequest& request) {
  const bool cache_hint =
      request.cache.has_value() ||
      std::ranges::any_of(request.tools, [](const gateway::ToolSpec& t) { return t.cache.has_value(); }) ||
      std::ranges::any_of(request.messages,
                          [](const GatewayMessage& m) { return any_part_has_cache_hint(m.parts); });
  if (cache_hint) return CACHE_HINTS;
  if (std::ranges::any_of(request.messages,
                          [](const GatewayMessage& m) { return any_tool_result_failed(m.parts); })) {
    return FAILED_TOOL_RESULT;
  }
  if (const std::optional<gateway::ReasoningConfig>& reasoning = request.reasoning) {
    // render_openai_request writes only an effort word, so a budget or exclusion is refused
    // outright, and a mode is accepted only alongside an effort.
    if (reasoning->budget || reasoning->exclude) return REASONING_BUDGET;
    if (!reasoning->effort && reasoning->mode) return REASONING_WITHOUT_EFFORT;
  }
  return std::nullopt;
}

const ContentPart::ToolResult* as_tool_result(const ContentPart& part) {
  return std::get_if<ContentPart::ToolResult>(&part.value);
}

// The inverse of image_source: media type "image/png" with data "xyz" gives
// "data:image/png;base64,xyz". A provider file id is sent as the url unchanged.
std::string image_url(const MediaSource& source) {
  return std::visit(
      Visitor{
          [](const MediaSource::Url& s) { return s.url; },
          [](const MediaSource::ProviderFile& s) { return s.id; },
          [](const MediaSource::Base64& s) { return "data:" + s.media_type + ";base64," + s.data; },
      },
      source.value);
}

// The format word of inline audio: the part's own, else the media type's
// subtype ("mpeg" of "audio/mpeg"), else the whole media type.
std::string audio_format(const ContentPart::Audio& part, const MediaSource::Base64& source) {
  // Example: with no format, "audio/wav" gives "wav", a media type "wav" has no slash and is
  // returned whole, and an empty media type gives an empty word.
  if (part.format) return *part.format;
  const std::size_t slash = source.media_type.find('/');
  if (slash == std::string::npos) return source.media_type;
  return source.media_type.substr(slash + 1);
}

// The turn's kept content. A text is moved out as it stands: it is the
// common form, and the one a long text takes. A list is read by its rules.
json::Tri<ChatCompletionRequestMessageContent> take_content(KeptMembers& kept) {
  std::optional<json::Value> taken = kept.take_value("content");
  // No kept content yields absent, which lets render_turn render the turn's parts instead.
  if (!taken) return {};
  if (taken->is_null()) return json::Tri<ChatCompletionRequestMessageContent>::null();
  if (std::string* text = taken->if_string()) return ChatCompletionRequestMessageContent(std::move(*text));
  std::expected<ChatCompletionRequestMessageContent, json::Error> read =
      json::from_value<ChatCompletionRequestMessageContent>(*taken);
  // Unreadable kept content is dropped as if absent, so render_turn falls back to the parts.
  if (!read) return {};
  return std::move(*read);
}

// Consumes the turn's Extras.
void render_turn(GatewayMessage& turn, std::string_view provider,
                 std::vector<ChatCompletionRequestMessage>& out) {
  KeptMembers kept = KeptMembers::consuming(turn.extras, gateway::OPENAI_COMPAT, provider);
  // The caller's own role word, when kept, wins over the neutral role's standard word.
  std::string role = take_string(kept, "role").value_or(std::string(gateway::role_word(turn.role)));
  json::Tri<ChatCompletionRequestMessageContent> content = take_content(kept);
  std::optional<std::vector<ChatCompletionMessageToolCallUnion>> tool_calls =
      take_as<std::vector<ChatCompletionMessageToolCallUnion>>(kept, "tool_calls");
  std::optional<std::string> tool_call_id = take_string(kept, "tool_call_id");

  // Only top-level tool results are collected. The pointers stay valid because turn.parts is not
  // changed in this function.
  std::vector<const ContentPart::ToolResult*> results;
  for (const ContentPart& part : turn.parts) {
    if (const ContentPart::ToolResult* result = as_tool_result(part)) results.push_back(result);
  }

  if (results.size() >= 2) {
    // Chat completions carries one tool result per message: one message each,
    // the first with the turn's leftover members.
    const std::size_t first = out.size();
    // The first message is found again by the index taken before the loop, because emplace_back
    // may reallocate and a reference would not survive.
    for (const ContentPart::ToolResult* result : results) {
      ChatCompletionRequestMessage& message = out.emplace_back();
      message.role = role;
      // Each message's content comes from its own result; a result with nothing renderable leaves
      // content absent.
      if (std::optional<ChatCompletionRequestMessageContent> c = render_openai_content(result->content)) {
        message.content = std::move(*c);
      }
      message.tool_call_id = result->call_id;
    }
    // Only the first message carries the leftover members, so they are sent once.
    out[first].unknown_fields = kept.rest();
    return;
  }

  ChatCompletionRequestMessage& message = out.emplace_back();
  message.role = std::move(role);
  // A kept content, even null, wins over rendering. Otherwise the parts are rendered, following
  // the first tool result if there is one.
  if (!content.is_absent()) {
    message.content = std::move(content);
  } else if (std::optional<ChatCompletionRequestMessageContent> c = render_openai_content(turn.parts)) {
    message.content = std::move(*c);
  }
  // Kept tool_calls win. Otherwise every top-level ToolCall part is rendered, and with none,
  // tool_calls stays absent rather than empty.
  if (tool_calls) {
    message.tool_calls = std::move(tool_calls);
  } else {
    for (const ContentPart& part : turn.parts) {
      // Tool calls sit in the parts boxed, hence the double dereference.
      if (const auto* call = std::get_if<gateway::Box<ContentPart::ToolCall>>(&part.value)) {
        if (!message.tool_calls) message.tool_calls.emplace();
        message.tool_calls->push_back(render_openai_tool_call(**call));
      }
    }
  }
  // Here results holds at most one entry, so front() is the turn's only tool result.
  if (tool_call_id) {
    message.tool_call_id = std::move(tool_call_id);
  } else if (!results.empty()) {
    message.tool_call_id = results.front()->call_id;
  }
  message.unknown_fields = kept.rest();
}

// The kept wire number wins, an explicit null included; else the neutral value; else absent. A
// caller's "temperature": null stays null even though the neutral field is empty.
json::Tri<double> number_or(gateway::TakenNumber taken, const std::optional<double>& neutral) {
  switch (taken.state) {
    case gateway::TakenNumber::State::Value: return taken.value;
    case gateway::TakenNumber::State::Null: return json::Tri<double>::null();
    case gateway::TakenNumber::State::Absent: break;
  }
  if (neutral) return *neutral;
  return {};
}

std::optional<ChatCompletionToolChoiceOption> render_tool_choice(const gateway::GatewayToolChoice& choice) {
  using Choice = gateway::GatewayToolChoice;
  return std::visit(
      Visitor{
          [](const Choice::Auto&) { return ChatCompletionToolChoiceOption(std::string("auto")); },
          [](const Choice::None&) { return ChatCompletionToolChoiceOption(std::string("none")); },
          [](const Choice::Required&) { return ChatCompletionToolChoiceOption(std::string("required")); },
          [](const Choice::Named& c) {
            return ChatCompletionToolChoiceOption(
                ChatCompletionNamedToolChoice{.type = "function",
                                              .function = {.name = c.name, .unknown_fields = {}},
                                              .unknown_fields = {}});
          },
      },
      choice.value);
}

// The inverse of response_format_from_openai for the three neutral kinds; strict is written only
// when set.
ChatCompletionResponseFormat render_response_format(const gateway::GatewayResponseFormat& format) {
  using Format = gateway::GatewayResponseFormat;
  return std::visit(
      Visitor{
          [](const Format::Text&) {
            return ChatCompletionResponseFormat(ResponseFormatSimple{.type = "text", .unknown_fields = {}});
          },
          [](const Format::JsonObject&) {
            return ChatCompletionResponseFormat(
                ResponseFormatSimple{.type = "json_object", .unknown_fields = {}});
          },
          [](const Format::JsonSchema& f) {
            JsonSchemaDefinition schema;
            schema.name = f.name;
            schema.schema = f.schema;  // written even when null
            if (f.strict) schema.strict = *f.strict;
            return ChatCompletionResponseFormat(ResponseFormatJsonSchema{
                .type = "json_schema", .json_schema = std::move(schema), .unknown_fields = {}});
          },
      },
      format.value);
}

}  // namespace

// Consumes request, which is taken by value, and model replaces the request's own model. The
// snapshot, when asked for, is the whole request as written, taken before anything is moved out of
// it.
gateway::GatewayRequest gateway_request_from_openai(CreateChatCompletionRequest request, std::string model,
                                                    gateway::KeepSnapshot snapshot) {
  GatewayRequest out;
  out.model = std::move(model);
  if (snapshot == gateway::KeepSnapshot::Yes) {
    out.snapshot =
        gateway::WireSnapshot{.json = json::to_value(request), .dialect = gateway::Dialect::OpenAiCompat};
  }
  const json::Object* written = out.snapshot ? out.snapshot->json.if_object() : nullptr;
  const json::Value* written_messages = written_member(written, request.unknown_fields, "messages");
  // From here on, unknown members are looked up in kept, which later also receives the named
  // members' wire forms.
  json::Object kept = std::move(request.unknown_fields);

  // The neutral fields are read first, and the wire forms kept after them
  // (see `give`).

  // max_completion_tokens is the newer name of the same ceiling and wins.
  const json::Value* max_completion_tokens = kept.find("max_completion_tokens");
  // max_completion_tokens wins only when as_u32 can read it. With 512 there and max_tokens 256 the
  // ceiling is 512; with a string there, max_tokens is used.
  if (std::optional<std::uint32_t> n =
          max_completion_tokens ? as_u32(*max_completion_tokens) : std::nullopt) {
    out.max_tokens = n;
  } else {
    out.max_tokens = optional_of(request.max_tokens);
  }
  // A top_k that as_u32 cannot read leaves top_k empty, and a parallel_tool_calls that is not a
  // bool is ignored.
  if (const json::Value* top_k = kept.find("top_k")) out.top_k = as_u32(*top_k);
  if (const json::Value* parallel = kept.find("parallel_tool_calls"); parallel && parallel->is_bool()) {
    out.parallel_tool_calls = parallel->as_bool();
  }
  out.temperature = optional_of(request.temperature);
  out.top_p = optional_of(request.top_p);
  // A single stop string becomes a one-element list. The list is copied, not given, because
  // keep_tri moves request.stop below.
  if (request.stop.has_value()) {
    std::visit(Visitor{
                   [&](const std::string& s) { out.stop.push_back(s); },
                   [&](const std::vector<std::string>& list) { out.stop = list; },
               },
               request.stop.value().as_variant());
  }
  out.stream = request.stream.value_or(false);
  // Only include_usage is read here; any other option members survive only in the kept wire form.
  if (const ChatCompletionStreamOptions* options = request.stream_options.get()) {
    out.include_usage = options->include_usage;
  }
  // A null or absent reasoning_effort leaves reasoning unset; a value fills only the effort.
  if (request.reasoning_effort.has_value()) {
    out.reasoning = gateway::ReasoningConfig{
        .effort = request.reasoning_effort.value(), .budget = {}, .mode = {}, .exclude = {}};
  }
  const auto in_snapshot = [&](std::string_view name) {
    return written_member(written, kept, name) != nullptr;
  };
  // Only the response format and the tools are given from the record; tool_choice is read through
  // a const reference and copied.
  if (request.response_format) {
    out.response_format =
        response_format_from_openai(*request.response_format, in_snapshot("response_format"));
  }
  if (request.tool_choice) out.tool_choice = tool_choice_from_openai(*request.tool_choice);
  out.messages.reserve(request.messages.size());
  // Each turn is paired with the snapshot's messages element at the same index.
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    out.messages.push_back(turn_from_openai(request.messages[i], written_element(written_messages, i)));
  }
  if (request.tools) {
    // One flag serves every tool, because the snapshot is asked about the tools list as a whole.
    const bool taken = in_snapshot("tools");
    out.tools.reserve(request.tools->size());
    for (ChatCompletionTool& tool : *request.tools) out.tools.push_back(tool_from_openai(tool, taken));
  }

  // The request's pass-through members: its unknown members, then the members
  // the OpenAI-compatible renderer sends back as the caller wrote them. Each
  // name is kept once, so until it is, `kept` holds it only as an unknown member.
  const auto keep = [&](std::string_view name, auto&& write) {
    // Without a written form in the snapshot, write builds the form from the record by moving its
    // members out, so every keep must follow the neutral reads above.
    json::Value form = written_form(written_member(written, kept, name), write);
    kept.insert(std::string(name), std::move(form));
  };
  const auto keep_tri = [&](std::string_view name, auto& member) {
    // Absent members are skipped, but an explicit null is kept, so the renderer can send it back.
    if (!member.is_absent()) keep(name, [&] { return tri_to_value(std::move(member)); });
  };
  // messages is not kept here, because each turn carries its own wire form in its extras.
  keep_tri("temperature", request.temperature);
  keep_tri("max_tokens", request.max_tokens);
  keep_tri("top_p", request.top_p);
  keep_tri("stop", request.stop);
  keep_tri("stream_options", request.stream_options);
  if (request.tools) keep("tools", [&] { return json::to_value(std::move(*request.tools)); });
  if (request.tool_choice)
    keep("tool_choice", [&] { return json::to_value(std::move(*request.tool_choice)); });
  if (request.response_format) {
    keep("response_format", [&] { return json::to_value(std::move(*request.response_format)); });
  }
  keep_tri("reasoning_effort", request.reasoning_effort);
  out.extras = gateway::wrap_openai_extras(std::move(kept));
  return out;
}

std::expected<CreateChatCompletionRequest, gateway::Error> render_openai_request(GatewayRequest request,
                                                                                 std::string_view provider) {
  // Refusals are checked before the extras are consumed or anything is rendered.
  if (const std::optional<gateway::StaticText> refusal = refusal_of(request)) {
    return std::unexpected(not_implemented(*refusal));
  }
  // The extras are consumed for this provider; members not taken out by the end become unknown
  // members.
  KeptMembers kept = KeptMembers::consuming(request.extras, gateway::OPENAI_COMPAT, provider);
  CreateChatCompletionRequest out;

  out.messages.reserve(request.messages.size());
  for (GatewayMessage& turn : request.messages) {
    render_turn(turn, provider, out.messages);
    turn = GatewayMessage();  // what is left of the turn is not needed again
  }

  // The caller's own tools, when kept and readable, are sent as they came.
  out.tools = take_as<std::vector<ChatCompletionTool>>(kept, "tools");
  // The neutral tools are rendered only when no usable kept tools exist. One tool without a schema
  // fails the whole request, and no neutral tools leaves tools absent.
  if (!out.tools && !request.tools.empty()) {
    out.tools.emplace();
    out.tools->reserve(request.tools.size());
    for (const gateway::ToolSpec& tool : request.tools) {
      std::expected<ChatCompletionTool, gateway::Error> rendered = render_openai_tool(tool);
      if (!rendered) return std::unexpected(std::move(rendered.error()));
      out.tools->push_back(std::move(*rendered));
    }
  }

  out.model = std::move(request.model);
  out.temperature = number_or(take_number(kept, "temperature"), request.temperature);

  out.max_tokens = take_nullable_as<std::uint32_t>(kept, "max_tokens");
  // A kept max_completion_tokens travels on as an unknown member and already
  // sets the ceiling; sending both would contradict it.
  if (out.max_tokens.is_absent() && request.max_tokens && !kept.contains("max_completion_tokens")) {
    out.max_tokens = *request.max_tokens;
  }

  out.top_p = number_or(take_number(kept, "top_p"), request.top_p);

  out.stop = take_nullable_as<ChatCompletionStop>(kept, "stop");
  // A kept stop wins. Otherwise a non-empty neutral list is sent as an array, so a neutral ["END"]
  // goes out as ["END"], not as "END".
  if (out.stop.is_absent() && !request.stop.empty()) out.stop = ChatCompletionStop(request.stop);

  // A false stream stays absent rather than being written as false.
  if (request.stream) out.stream = true;

  out.stream_options = take_nullable_as<ChatCompletionStreamOptions>(kept, "stream_options");
  // include_usage is tested for presence, so a neutral false is written as {"include_usage":
  // false}.
  if (out.stream_options.is_absent() && request.include_usage) {
    out.stream_options =
        ChatCompletionStreamOptions{.include_usage = request.include_usage, .unknown_fields = {}};
  }

  // Kept tool_choice, response_format and reasoning_effort each win over the neutral value, the
  // same way as the tools.
  out.tool_choice = take_as<ChatCompletionToolChoiceOption>(kept, "tool_choice");
  if (!out.tool_choice && request.tool_choice) out.tool_choice = render_tool_choice(*request.tool_choice);

  out.response_format = take_as<ChatCompletionResponseFormat>(kept, "response_format");
  if (!out.response_format && request.response_format) {
    out.response_format = render_response_format(*request.response_format);
  }

  // An effort is the only reasoning setting written; refusal_of has already turned away budgets,
  // exclusions and a mode without an effort.
  out.reasoning_effort = take_nullable_as<std::string>(kept, "reasoning_effort");
  if (out.reasoning_effort.is_absent() && request.reasoning && request.reasoning->effort) {
    out.reasoning_effort = *request.reasoning->effort;
  }

  settle_named_members(kept, out);
  out.unknown_fields = kept.rest();
  return out;
}

// Example: parts [Text "a", ToolResult{[ToolResult{[Text "b"]}]}] render as the string "b". The
// walk descends through each first tool result, and parts beside it, "a" here, are not sent.
std::optional<ChatCompletionRequestMessageContent> render_openai_content(
    const std::vector<ContentPart>& parts) {
  // A tool result stands for its content; a first tool result inside it is
  // followed again.
  const std::vector<ContentPart>* list = &parts;
  for (;;) {
    const auto result =
        std::ranges::find_if(*list, [](const ContentPart& p) { return as_tool_result(p) != nullptr; });
    if (result == list->end()) break;
    list = &as_tool_result(*result)->content;
  }

  std::vector<ChatCompletionRequestMessageContentPart> rendered;
  for (const ContentPart& part : *list) {
    if (std::optional<ChatCompletionRequestMessageContentPart> p = render_openai_part(part)) {
      rendered.push_back(std::move(*p));
    }
  }
  // Parts that render nothing are skipped. If none are left the result is nullopt, and a lone text
  // part collapses to a plain string.
  if (rendered.empty()) return std::nullopt;
  if (rendered.size() == 1) {
    if (auto* text = std::get_if<TextPart>(&rendered.front().as_variant())) {
      return ChatCompletionRequestMessageContent(std::move(text->text));
    }
  }
  return ChatCompletionRequestMessageContent(std::move(rendered));
}

// Maps one neutral part to a wire part. Media with no wire shape here (audio that is not inline, a
// document by url) goes out as the part's own serialize() JSON. Tool calls, tool results and other
// kinds render nothing here, since render_turn writes calls into tool_calls.
std::optional<ChatCompletionRequestMessageContentPart> render_openai_part(const ContentPart& part) {
  using Part = std::optional<ChatCompletionRequestMessageContentPart>;
  const auto raw = [&part]() -> Part { return ChatCompletionRequestMessageContentPart(part.serialize()); };
  return std::visit(
      Visitor{
          [](const ContentPart::Text& p) -> Part {
            return TextPart{.type = "text", .text = p.text, .unknown_fields = {}};
          },
          [](const ContentPart::Image& p) -> Part {
            return ImagePart{
                .type = "image_url",
                .image_url = {.url = image_url(p.source), .detail = p.detail, .unknown_fields = {}},
                .unknown_fields = {}};
          },
          [&](const ContentPart::Audio& p) -> Part {
            const auto* inline_bytes = std::get_if<MediaSource::Base64>(&p.source.value);
            if (!inline_bytes) return raw();
            return AudioPart{.type = "input_audio",
                             .input_audio = {.data = inline_bytes->data,
                                             .format = audio_format(p, *inline_bytes),
                                             .unknown_fields = {}},
                             .unknown_fields = {}};
          },
          [&](const ContentPart::Document& p) -> Part {
            FileContent file;
            if (const auto* id = std::get_if<MediaSource::ProviderFile>(&p.source.value)) {
              file.file_id = id->id;
            } else if (const auto* bytes = std::get_if<MediaSource::Base64>(&p.source.value)) {
              file.file_data = bytes->data;  // the media type has no place here
            } else {
              return raw();
            }
            file.filename = p.title;
            return FilePart{.type = "file", .file = std::move(file), .unknown_fields = {}};
          },
          [](const ContentPart::Raw& p) -> Part { return ChatCompletionRequestMessageContentPart(p.value); },
          [](const auto&) -> Part { return std::nullopt; },
      },
      part.value);
}

// The id, name and arguments are copied as they stand, and the type is always "function".
ChatCompletionMessageToolCall render_openai_tool_call(const ContentPart::ToolCall& call) {
  return {.id = call.id,
          .type = "function",
          .function = {.arguments = call.arguments, .name = call.name, .unknown_fields = {}},
          .unknown_fields = {}};
}

std::expected<ChatCompletionTool, gateway::Error> render_openai_tool(const gateway::ToolSpec& tool) {
  // A null schema is refused rather than sent, and every rendered tool is a function tool.
  if (tool.parameters.is_null()) return std::unexpected(not_implemented(TOOL_WITHOUT_SCHEMA));
  FunctionObject function;
  function.name = tool.name;
  function.description = tool.description;
  function.parameters = tool.parameters;
  if (tool.strict) function.strict = *tool.strict;
  return ChatCompletionTool{.type = "function", .function = std::move(function), .unknown_fields = {}};
}

bool any_part_has_cache_hint(const std::vector<ContentPart>& parts) {
  return std::ranges::any_of(parts, part_has_cache_hint);
}

// A failure counts at any depth: a failed tool result nested in another result's content fails the
// whole list.
bool any_tool_result_failed(const std::vector<ContentPart>& parts) {
  return std::ranges::any_of(parts, [](const ContentPart& part) {
    const ContentPart::ToolResult* result = as_tool_result(part);
    return result && (result->is_error || any_tool_result_failed(result->content));
  });
}

}  // namespace corvane::openai
