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
// "`{}` takes the lists read past their limit of {} elements in all"
[[nodiscard]] std::string too_many_listed(std::string_view name, std::size_t limit);
// "the objects and arrays read hold more than their limit of {} members and elements in all"
[[nodiscard]] std::string too_many_members(std::size_t limit);
// Whether a fault's text starts with one of the three messages above,
// whatever the member and the limits: the body was refused for what reading
// it would hold, so reading it again in another form would hold it too.
[[nodiscard]] bool is_past_a_limit(std::string_view text);

}  // namespace corvane::json::messages
