#include "registry/cite.h"

#include "json/debug_quote.h"
#include "text/cite.h"
#include "url/user_info.h"

namespace corvane::registry {

// The password goes before the cut, which could otherwise leave its head.
std::string cited(std::string_view text) { return text::cited(url::hide_passwords(text)); }

std::string quoted_citation(std::string_view text) { return json::quoted_citation(url::hide_passwords(text)); }

}  // namespace corvane::registry
