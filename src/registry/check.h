// The rules a roster is held to when a caller's roster file is merged over
// the built-in one. The built-in roster alone is trusted as shipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"

namespace corvane::registry {

// The first rule the merged roster breaks, as "{roster}: {detail}", or
// nothing. In order: a provider without models (providers in byte order); per
// provider in byte order its base URL (empty, ending in "/", not an absolute
// URL, a scheme other than http or https, a query, a fragment) and an empty
// key variable; per model in byte order of key an empty upstream name, a
// surface listed twice and no surface at all.
std::optional<std::string> check_roster_file(const Registry& registry, std::string_view roster);

// Key variables named by more than one provider, as texts "`{variable}` is
// claimed by both `{a}` and `{b}`": walking providers in byte order, each
// provider that names a variable already seen pairs with the last provider
// that named it. Sharing is allowed; these texts become warnings.
std::vector<std::string> shared_key_variables(const Registry& registry);

}  // namespace corvane::registry
