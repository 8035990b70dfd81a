// Builds expected JSON values in member order for the gateway tests.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "json/value.h"

namespace corvane::gateway {

inline json::Object obj(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [name, value] : members) o.insert(std::string(name), value);
  return o;
}

inline json::Array arr(std::initializer_list<json::Value> values) { return json::Array(values); }

}  // namespace corvane::gateway
