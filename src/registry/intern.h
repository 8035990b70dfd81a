// Process-wide string interning for provider and key-variable names.
//
// An interned text is never freed, and equal texts are the same object, so
// anything that outlives a loaded roster (a credential table, an error, a log
// event) can hold a provider name without copying it.
#pragma once

#include <string_view>

namespace corvane::registry {

// The process-wide copy of `text`, added on first sight. Safe from any thread.
std::string_view intern(std::string_view text);

}  // namespace corvane::registry
