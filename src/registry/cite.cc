#include "registry/cite.h"

#include "json/debug_quote.h"
#include "text/cite.h"
#include "url/user_info.h"

namespace corvane::registry {

// The user information goes before the cut, which could otherwise leave its head.
std::string cited(std::string_view text) { return text::cited(url::hide_user_info_in(text)); }

std::string quoted_citation(std::string_view text) { return json::quoted_citation(url::hide_user_info_in(text)); }

std::string cited_url(std::string_view url) { return text::cited(url::hide_user_info(url)); }

std::string quoted_url_citation(std::string_view url) { return json::quoted_citation(url::hide_user_info(url)); }

}  // namespace corvane::registry
