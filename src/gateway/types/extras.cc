#include "gateway/types/extras.h"

#include <utility>

namespace corvane::gateway {
namespace {

void lay_over(json::Object& out, const Extras& extras, std::string_view key) {
  const auto entry = extras.find(key);
  if (entry == extras.end()) return;
  const json::Object* members = entry->second.if_object();
  if (members == nullptr) return;
  for (const json::Member& m : *members) out.insert(m.name, m.value);
}

}  // namespace

json::Object openai_extras(const Extras& extras, std::string_view provider) {
  json::Object out;
  lay_over(out, extras, OPENAI_COMPAT);
  if (provider != ANTHROPIC) lay_over(out, extras, provider);
  return out;
}

Extras wrap_openai_extras(json::Object members) {
  Extras extras;
  if (!members.empty()) extras.emplace(OPENAI_COMPAT, std::move(members));
  return extras;
}

TakenNumber take_number_field(json::Object& object, std::string_view name) {
  const std::optional<json::Value> taken = object.remove(name);
  if (!taken) return {};
  if (taken->is_null()) return {.state = TakenNumber::State::Null, .value = 0};
  if (const std::optional<double> n = taken->number_as_double()) {
    return {.state = TakenNumber::State::Value, .value = *n};
  }
  return {};
}

}  // namespace corvane::gateway
