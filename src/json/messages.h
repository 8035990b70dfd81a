// The texts of the faults that records and tagged unions find in JSON, kept in
// one place so that every reader spells them alike. (The text reader's syntax
// messages are its own.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.h"

namespace corvane::json::messages {

// "missing field `{}`"
[[nodiscard]] std::string missing_field(std::string_view name);
// "duplicate field `{}`"
[[nodiscard]] std::string duplicate_field(std::string_view name);
// "data did not match any variant of untagged enum {}"
[[nodiscard]] std::string no_matching_variant(std::string_view union_name);
// "`type` must be a string naming the variant, found {}", the member's value
// as compact JSON.
[[nodiscard]] std::string tag_not_a_string(const Value& found);
// "`{}` holds more than its limit of {} elements"
[[nodiscard]] std::string too_many_elements(std::string_view name, std::size_t limit);
// Whether a fault's text starts with a too_many_elements message, whatever
// the member and the limit.
[[nodiscard]] bool is_too_many_elements(std::string_view text);

}  // namespace corvane::json::messages
