/*
 * Gathers the pass-through members a rendering in one dialect sends on: dialect_extras_objects
 * picks the dialect's entry and, unless the provider shares a dialect's name, the provider's
 * entry, and dialect_extras copies both in that order into one object. wrap_dialect_extras stores
 * a translated record's leftovers under its dialect, and take_number_field with taken_number reads
 * a number pulled out of a pass-through object.
 */
#include "gateway/types/extras.h"

#include <utility>

namespace corvane::gateway {

std::array<const json::Object*, 2> dialect_extras_objects(const Extras& extras, std::string_view dialect,
                                                          std::string_view provider) {
  const auto object_at = [&](std::string_view key) -> const json::Object* {
    const auto entry = extras.find(key);
    // A key whose value is not an object counts the same as a missing key.
    return entry == extras.end() ? nullptr : entry->second.if_object();
  };
  // A provider named after a dialect adds nothing of its own.
  const bool own_entry = provider != OPENAI_COMPAT && provider != ANTHROPIC;
  // For example, provider "anthropic" rendered as openai_compat gives {openai_compat entry, null}.
  return {object_at(dialect), own_entry ? object_at(provider) : nullptr};
}

json::Object dialect_extras(const Extras& extras, std::string_view dialect, std::string_view provider) {
  json::Object out;
  for (const json::Object* members : dialect_extras_objects(extras, dialect, provider)) {
    // The provider's object is appended second, so its values win on repeated names.
    if (members) out.append(json::Object(*members));  // the copy keeps its name index
  }
  return out;
}

Extras wrap_dialect_extras(std::string_view dialect, json::Object members) {
  Extras extras;
  // An empty object adds no key.
  if (!members.empty()) extras.emplace(std::string(dialect), std::move(members));
  return extras;
}

TakenNumber take_number_field(json::Object& object, std::string_view name) {
  const std::optional<json::Value> taken = object.remove(name);
  return taken_number(taken ? &*taken : nullptr);
}

TakenNumber taken_number(const json::Value* taken) {
  if (!taken) return {};
  // A string such as "3" is neither null nor a number and so falls through to Absent.
  if (taken->is_null()) return {.state = TakenNumber::State::Null, .value = 0};
  if (const std::optional<double> n = taken->number_as_double()) {
    return {.state = TakenNumber::State::Value, .value = *n};
  }
  return {};
}

}  // namespace corvane::gateway
