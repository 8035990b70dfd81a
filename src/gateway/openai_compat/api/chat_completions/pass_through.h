// Lenient takes out of pass-through objects.
//
// A renderer lays a record's kept members over its neutral fields: it takes
// each member it has a wire field for out of the pass-through object and uses
// it when it has the wire field's shape, else drops it and falls back to the
// neutral value. A take never fails and always removes the member; removal
// moves the object's last member into the freed place, so the order of what
// is left (written as unknown members) depends on the order of the takes.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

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

// A token count: a non-negative JSON integer; anything else is absent.
[[nodiscard]] std::optional<std::uint64_t> take_count(json::Object& object, std::string_view name);

// A string; anything else (or nothing) is absent.
[[nodiscard]] std::optional<std::string> take_string(json::Object& object, std::string_view name);

// A string, or null for JSON null; anything else (or nothing) is absent.
[[nodiscard]] json::Tri<std::string> take_nullable_string(json::Object& object, std::string_view name);

// A choice's position number: any non-negative JSON integer, kept to its low
// 32 bits; anything else is absent.
[[nodiscard]] std::optional<std::uint32_t> take_index(json::Object& object, std::string_view name);

// The member read as the wire type T by T's reading rules; absent when it is
// missing or does not read.
template <class T>
[[nodiscard]] std::optional<T> take_as(json::Object& object, std::string_view name) {
  std::optional<json::Value> taken = object.remove(name);
  if (!taken) return std::nullopt;
  std::expected<T, json::Error> read = json::from_value<T>(*taken);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// As take_as, but JSON null is kept apart from absence.
template <class T>
[[nodiscard]] json::Tri<T> take_nullable_as(json::Object& object, std::string_view name) {
  std::optional<json::Value> taken = object.remove(name);
  if (!taken) return {};
  if (taken->is_null()) return json::Tri<T>::null();
  std::expected<T, json::Error> read = json::from_value<T>(*taken);
  if (!read) return {};
  return json::Tri<T>(std::move(*read));
}

}  // namespace corvane::openai
