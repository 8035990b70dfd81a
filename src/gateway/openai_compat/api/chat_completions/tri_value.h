// The JSON value of a member that is not absent: null, or the held record.
#pragma once

#include <utility>

#include "json/record.h"

namespace corvane::openai {

template <class T>
[[nodiscard]] json::Value tri_to_value(const json::Tri<T>& member) {
  return member.has_value() ? json::to_value(member.value()) : json::Value();
}

// The same, taking the held record apart rather than copying it.
template <class T>
[[nodiscard]] json::Value tri_to_value(json::Tri<T>&& member) {
  return member.has_value() ? json::to_value(std::move(member.value())) : json::Value();
}

}  // namespace corvane::openai
