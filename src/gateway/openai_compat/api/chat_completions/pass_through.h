// Pass-through members of the OpenAI-compatible dialect: how a wire record's
// members are kept when it becomes neutral. The lenient takes that render
// them again are the gateway's (gateway/pass_through.h), shared by both
// dialects.
#pragma once

#include <string_view>
#include <utility>

#include "gateway/openai_compat/api/chat_completions/logprobs.h"
#include "gateway/openai_compat/api/chat_completions/moderation.h"
#include "gateway/openai_compat/api/chat_completions/tri_value.h"
#include "gateway/pass_through.h"
#include "gateway/types/extras.h"
#include "json/value.h"

namespace corvane::openai {

using gateway::append_unknown;
using gateway::as_count;
using gateway::as_u32;
using gateway::KeptMembers;
using gateway::saturate_u32;
using gateway::settle_named_members;
using gateway::take_as;
using gateway::take_count;
using gateway::take_index;
using gateway::take_nullable_as;
using gateway::take_nullable_written;
using gateway::take_nullable_string;
using gateway::take_number;
using gateway::take_string;

// The kept members of one level for an OpenAI-compatible rendering.
[[nodiscard]] inline KeptMembers openai_kept(const gateway::Extras& extras, std::string_view provider) {
  return KeptMembers(extras, gateway::OPENAI_COMPAT, provider);
}

// The snapshot of a whole wire record holds every member as its writer writes
// it, so a pass-through map copies a member's form from there instead of
// writing the member again. `written` is the object the snapshot holds for the
// record (null when there is none) and `unknown` the record's unknown members:
// one of them named like a known member took that member's place in the
// snapshot (only code builds such records), and then the form is not there.
[[nodiscard]] inline const json::Value* written_member(const json::Object* written,
                                                       const json::Object& unknown, std::string_view name) {
  if (!written || unknown.contains(name)) return nullptr;
  return written->find(name);
}

// A member's form: copied from the snapshot when it holds it, else written.
template <class Write>
[[nodiscard]] json::Value written_form(const json::Value* written, Write&& write) {
  return written ? *written : std::forward<Write>(write)();
}

// The snapshot's object for element `i` of a list member's form, if it has one.
[[nodiscard]] inline const json::Object* written_element(const json::Value* list, std::size_t i) {
  const json::Array* elements = list ? list->if_array() : nullptr;
  return elements && i < elements->size() ? (*elements)[i].if_object() : nullptr;
}

// The reply-level members of a whole reply or a chunk that the neutral reply
// has no field for, in the order they are kept: object, moderation,
// service_tier, system_fingerprint. `written` is the record's snapshot object.
template <class Reply>
[[nodiscard]] json::Object reply_level_members(Reply& reply, const json::Object* written) {
  json::Object map;
  map.push_back_new("object", std::move(reply.object));
  if (!reply.moderation.is_absent()) {
    map.push_back_new("moderation",
                      written_form(written_member(written, reply.unknown_fields, "moderation"),
                                   [&] { return ChatCompletionModeration::to_value(reply.moderation); }));
  }
  if (!reply.service_tier.is_absent()) map.push_back_new("service_tier", tri_to_value(reply.service_tier));
  if (reply.system_fingerprint) map.push_back_new("system_fingerprint", std::move(*reply.system_fingerprint));
  return map;
}

// The same for a choice of a whole reply or a chunk: index, then logprobs
// (consumed when the snapshot does not hold them).
template <class Choice>
[[nodiscard]] json::Object choice_level_members(Choice& choice, const json::Object* written) {
  json::Object map;
  map.push_back_new("index", choice.index);
  if (!choice.logprobs.is_absent()) {
    map.push_back_new("logprobs",
                      written_form(written_member(written, choice.unknown_fields, "logprobs"),
                                   [&] { return ChoiceLogprobs::to_value(std::move(choice.logprobs)); }));
  }
  return map;
}

}  // namespace corvane::openai
