// Pass-through members: building them when a wire record becomes neutral, and
// the lenient takes out of them when a neutral record is rendered.
//
// A renderer lays a level's kept members over its neutral fields: it takes
// each member it has a wire field for out of the kept members and uses it when
// it has the wire field's shape, else drops it and falls back to the neutral
// value. A take never fails and always removes the member; removal moves the
// last member into the freed place, so the order of what is left (written as
// unknown members) depends on the order of the takes.
#pragma once

#include <cstdint>
#include <expected>
#include <forward_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/logprobs.h"
#include "gateway/openai_compat/api/chat_completions/moderation.h"
#include "gateway/openai_compat/api/chat_completions/tri_value.h"
#include "gateway/types/extras.h"
#include "json/record.h"
#include "json/value.h"

namespace corvane::openai {

// A JSON integer without sign, fraction or exponent, as the reader holds it.
[[nodiscard]] inline std::optional<std::uint64_t> as_count(const json::Value& value) noexcept {
  if (const std::uint64_t* n = value.if_u64()) return *n;
  return std::nullopt;
}

// A count that fits a 32-bit wire member.
[[nodiscard]] inline std::optional<std::uint32_t> as_u32(const json::Value& value) noexcept {
  const std::optional<std::uint64_t> n = as_count(value);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Neutral token counts are 64-bit and the wire's are 32-bit: a count too
// large for the wire is written as the largest it can carry, never wrapped.
[[nodiscard]] constexpr std::uint32_t saturate_u32(std::uint64_t n) noexcept {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// A record's unknown members, moved after the members a pass-through map was
// built with; a name already there takes the later value where it stands.
inline void append_unknown(json::Object& map, json::Object& unknown) {
  for (json::Member& m : unknown) map.insert(std::move(m.name), std::move(m.value));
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

// The same for a choice of a whole reply or a chunk: index, then logprobs.
template <class Choice>
[[nodiscard]] json::Object choice_level_members(Choice& choice, const json::Object* written) {
  json::Object map;
  map.push_back_new("index", choice.index);
  if (!choice.logprobs.is_absent()) {
    map.push_back_new("logprobs", written_form(written_member(written, choice.unknown_fields, "logprobs"),
                                               [&] { return ChoiceLogprobs::to_value(choice.logprobs); }));
  }
  return map;
}

// Takes a token count (a non-negative JSON integer) out of an object; anything
// else is absent.
[[nodiscard]] std::optional<std::uint64_t> take_count(json::Object& object, std::string_view name);

// The members of one level that an OpenAI-compatible rendering uses, gathered
// as gateway::openai_extras gathers them, but without copying: a take reads the
// kept value where the Extras hold it, and only what is left at the end is
// copied out. The Extras must outlive this.
class KeptMembers {
 public:
  KeptMembers(const gateway::Extras& extras, std::string_view provider);

  // Takes the member out, the last member moving into its place; null when
  // there is none. The value stays valid as long as the Extras and this.
  const json::Value* take(std::string_view name);
  [[nodiscard]] bool contains(std::string_view name) const;
  // Appends a member of this rendering's own making.
  void push_back(std::string name, json::Value value);
  // What is left, in its order.
  [[nodiscard]] json::Object rest() const;

 private:
  struct Entry {
    std::string_view name;
    const json::Value* value;
  };
  std::vector<Entry> entries_;
  std::forward_list<json::Member> own_;  // nodes stay put, so entries can point at them
};

// A string; anything else (or nothing) is absent.
[[nodiscard]] std::optional<std::string> take_string(KeptMembers& kept, std::string_view name);

// A string, or null for JSON null; anything else (or nothing) is absent.
[[nodiscard]] json::Tri<std::string> take_nullable_string(KeptMembers& kept, std::string_view name);

// A choice's position number: any non-negative JSON integer, kept to its low
// 32 bits; anything else is absent.
[[nodiscard]] std::optional<std::uint32_t> take_index(KeptMembers& kept, std::string_view name);

// A number, as gateway::take_number_field reads one.
[[nodiscard]] gateway::TakenNumber take_number(KeptMembers& kept, std::string_view name);

// The member read as the wire type T by T's reading rules; absent when it is
// missing or does not read.
template <class T>
[[nodiscard]] std::optional<T> take_as(KeptMembers& kept, std::string_view name) {
  const json::Value* taken = kept.take(name);
  if (!taken) return std::nullopt;
  std::expected<T, json::Error> read = json::from_value<T>(*taken);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// As take_as, but JSON null is kept apart from absence (the rule of the
// lenient log-probability and moderation takes too).
template <class T>
[[nodiscard]] json::Tri<T> take_nullable_as(KeptMembers& kept, std::string_view name) {
  const json::Value* taken = kept.take(name);
  if (!taken) return {};
  if (taken->is_null()) return json::Tri<T>::null();
  std::expected<T, json::Error> read = json::from_value<T>(*taken);
  if (!read) return {};
  return json::Tri<T>(std::move(*read));
}

}  // namespace corvane::openai
