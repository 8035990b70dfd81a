// Quoting a roster's text in a refusal.
#pragma once

#include <string>
#include <string_view>

namespace corvane::registry {

// `text` as a refusal quotes it plainly: the user information of any URL in
// it hidden (url::hide_user_info_in), then cut as text::cited cuts it. A
// roster's texts are base URLs among others, and a refusal may be logged or
// shown anywhere.
[[nodiscard]] std::string cited(std::string_view text);

// The same, written as json::quoted_citation writes it.
[[nodiscard]] std::string quoted_citation(std::string_view text);

// A text quoted as a URL (a base URL): the same, but the whole text is read
// as one URL (url::hide_user_info), white space and all, so that a password
// holding a space is hidden whether or not a scheme stands before it.
[[nodiscard]] std::string cited_url(std::string_view url);
[[nodiscard]] std::string quoted_url_citation(std::string_view url);

}  // namespace corvane::registry
