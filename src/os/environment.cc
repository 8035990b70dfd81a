/*
 * Reads variables from the process environment or an injected lookup, keeping a value only when it
 * is set, non-empty and passes validation.
 */
#include "os/environment.h"

#include <cstdlib>

#include "text/utf8.h"

namespace corvane {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read, never written, by the library
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> nonempty_unicode_env(const EnvLookup& env, const char* name) {
  auto value = env(name);
  // A present result from validate is a fault, so only a value without one is returned.
  if (!value || value->empty() || text::validate(*value)) return std::nullopt;
  return value;
}

}  // namespace corvane
