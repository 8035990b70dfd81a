// Loading roster texts into one `Registry`, and the built-in roster.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registry/registry.h"

namespace corvane::registry {

// One roster text and the name its messages give it ("specs.yaml", or the
// roster file's path as displayed).
struct RosterSource {
  std::string_view name;
  std::string_view text;
};

struct LoadedRegistry {
  Registry registry;
  // Providers that a later source restated, in byte order.
  std::vector<std::string> replaced;
};

// Reads the sources in order and merges them: a provider a later source names
// replaces the earlier entry whole, its models included. Then checks provider
// names, authentication settings and model keys, and derives each model's
// upstream name. A refusal is one message, "{source}: {detail}". Logs nothing.
std::expected<LoadedRegistry, std::string> load_registry(std::span<const RosterSource> sources);

// The same, over an already loaded roster: the sources are merged over `base`
// (which stays as it is) exactly as they would be over the sources `base` was
// loaded from, so a caller's roster file is read without parsing the built-in
// text again. `replaced` also names the providers of `base` the sources restate.
std::expected<LoadedRegistry, std::string> load_registry_over(const Registry& base,
                                                              std::span<const RosterSource> sources);

// The built-in roster's YAML text, compiled into the library.
std::string_view builtin_specs_yaml() noexcept;

// The built-in roster, loaded on the first call of the process (concurrent
// first callers wait for one load) and shared for the life of the process.
// It always loads; a failure is a broken build and throws InternalFailure (internal_failure.h).
std::shared_ptr<const Registry> builtin_registry();

}  // namespace corvane::registry
