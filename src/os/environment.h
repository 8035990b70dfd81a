// Reading the process environment through a replaceable lookup, so that
// construction and credential discovery can be driven by a test's own table.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace corvane {

// The value of an environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment itself.
std::optional<std::string> process_env(const char* name);

// The variable's value when it is set, valid UTF-8 and not empty: the form in
// which a name, path or key read from the environment counts as given.
std::optional<std::string> nonempty_unicode_env(const EnvLookup& env, const char* name);

}  // namespace corvane
