// Extras: members a neutral record has no field for, kept under the key of
// the dialect they came from ("openai_compat", "anthropic") or of the provider
// they are meant for, so that a renderer can send them on unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"

namespace corvane::gateway {

// Kept in key order, looked up by exact key. Only entries holding a JSON object
// take part in rendering. An empty Extras has no entries at all.
using Extras = std::map<std::string, json::Value, std::less<>>;

inline constexpr std::string_view OPENAI_COMPAT = "openai_compat";
inline constexpr std::string_view ANTHROPIC = "anthropic";

// The pass-through members a rendering for `dialect` ("openai_compat" or
// "anthropic") uses: a copy of the dialect's own entry with the provider's own
// entry laid over it (a repeated name keeps its first position and takes the
// later value). A provider named after a dialect adds nothing of its own, so
// members kept for the other dialect never leak into this one.
[[nodiscard]] json::Object dialect_extras(const Extras& extras, std::string_view dialect,
                                          std::string_view provider);

// The objects whose members dialect_extras gathers, in the order it lays
// them: the dialect's entry, then the provider's own; null where there is no
// such object.
[[nodiscard]] std::array<const json::Object*, 2> dialect_extras_objects(const Extras& extras,
                                                                        std::string_view dialect,
                                                                        std::string_view provider);

// The members dialect_extras gathers, in the order it lays them: `lay(name,
// value)` for each member of the dialect's entry, then of the provider's own
// entry. For renderers that gather without copying.
template <class Lay>
void lay_dialect_extras(const Extras& extras, std::string_view dialect, std::string_view provider, Lay&& lay) {
  for (const json::Object* members : dialect_extras_objects(extras, dialect, provider)) {
    if (!members) continue;
    for (const json::Member& m : *members) lay(m.name, m.value);
  }
}

// dialect_extras for an OpenAI-compatible rendering.
[[nodiscard]] inline json::Object openai_extras(const Extras& extras, std::string_view provider) {
  return dialect_extras(extras, OPENAI_COMPAT, provider);
}

// The Extras of a record translated from `dialect`: none for an empty object,
// else the single entry `dialect`.
[[nodiscard]] Extras wrap_dialect_extras(std::string_view dialect, json::Object members);

// The Extras of a record translated from the OpenAI-compatible dialect.
[[nodiscard]] inline Extras wrap_openai_extras(json::Object members) {
  return wrap_dialect_extras(OPENAI_COMPAT, std::move(members));
}

// A member taken leniently out of a pass-through object.
struct TakenNumber {
  enum class State : std::uint8_t { Absent, Null, Value };
  State state = State::Absent;
  double value = 0;

  friend bool operator==(const TakenNumber&, const TakenNumber&) = default;
};

// Removes the member `name` (the last member moves into its place) and reads it
// as a 64-bit float: absent when missing or not a number, null for JSON null.
[[nodiscard]] TakenNumber take_number_field(json::Object& object, std::string_view name);

// The reading of take_number_field, for a member already taken out (null when
// there was none).
[[nodiscard]] TakenNumber taken_number(const json::Value* taken);

}  // namespace corvane::gateway
