// Quoting a roster's text in a refusal.
#pragma once

#include <string>
#include <string_view>

namespace corvane::registry {

// `text` as a refusal quotes it plainly: the password of any URL in it hidden
// (url::hide_passwords), then cut as text::cited cuts it. A roster's texts
// are base URLs among others, and a refusal may be logged or shown anywhere.
[[nodiscard]] std::string cited(std::string_view text);

// The same, written as json::quoted_citation writes it.
[[nodiscard]] std::string quoted_citation(std::string_view text);

}  // namespace corvane::registry
