#include <cstddef>
#include <memory>

#include "gateway/types/internal_failure.h"
#include "registry/load.h"
#include "text/concat.h"

namespace corvane::registry {

// Defined in the file generated from specs.yaml.
extern const char kSpecsYaml[];
extern const std::size_t kSpecsYaml_size;

std::string_view builtin_specs_yaml() noexcept { return {kSpecsYaml, kSpecsYaml_size}; }

std::shared_ptr<const Registry> builtin_registry() {
  // Loaded once, however many threads ask first; never freed, so clients that
  // outlive static destruction still hold a valid roster.
  static const auto* const cell = [] {
    const RosterSource source{"specs.yaml", builtin_specs_yaml()};
    auto loaded = load_registry({&source, 1});
    if (!loaded) throw InternalFailure(text::concat("specs.yaml: ", loaded.error()));
    return new std::shared_ptr<const Registry>(std::make_shared<const Registry>(std::move(loaded->registry)));
  }();
  return *cell;
}

}  // namespace corvane::registry
