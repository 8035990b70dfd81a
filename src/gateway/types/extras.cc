#include "gateway/types/extras.h"

#include <utility>

namespace corvane::gateway {

json::Object dialect_extras(const Extras& extras, std::string_view dialect, std::string_view provider) {
  json::Object out;
  lay_dialect_extras(extras, dialect, provider, [&out](std::string_view name, const json::Value& value) {
    out.insert(std::string(name), value);
  });
  return out;
}

Extras wrap_dialect_extras(std::string_view dialect, json::Object members) {
  Extras extras;
  if (!members.empty()) extras.emplace(std::string(dialect), std::move(members));
  return extras;
}

TakenNumber take_number_field(json::Object& object, std::string_view name) {
  const std::optional<json::Value> taken = object.remove(name);
  return taken_number(taken ? &*taken : nullptr);
}

TakenNumber taken_number(const json::Value* taken) {
  if (!taken) return {};
  if (taken->is_null()) return {.state = TakenNumber::State::Null, .value = 0};
  if (const std::optional<double> n = taken->number_as_double()) {
    return {.state = TakenNumber::State::Value, .value = *n};
  }
  return {};
}

}  // namespace corvane::gateway
