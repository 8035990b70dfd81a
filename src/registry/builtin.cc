#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "gateway/types/internal_failure.h"
#include "registry/load.h"
#include "runtime/runtime.h"
#include "text/concat.h"

namespace corvane::registry {

// Defined in the file generated from specs.yaml.
extern const char kSpecsYaml[];
extern const std::size_t kSpecsYaml_size;

std::string_view builtin_specs_yaml() noexcept { return {kSpecsYaml, kSpecsYaml_size}; }

std::shared_ptr<const Registry> builtin_registry() {
  // Loaded once, however many threads ask first; never freed, so clients that
  // outlive static destruction still hold a valid roster. Built under a
  // process lock rather than as a function's static: a fork made during the
  // build waits for it, where it would leave the child a build that never ends.
  static constinit std::atomic<const std::shared_ptr<const Registry>*> cell{nullptr};
  if (const auto* built = cell.load(std::memory_order_acquire)) return *built;
  const std::lock_guard lock(runtime::process_lock(runtime::ProcessLock::kBuiltinRoster));
  if (const auto* built = cell.load(std::memory_order_acquire)) return *built;
  const RosterSource source{"specs.yaml", builtin_specs_yaml()};
  auto loaded = load_registry({&source, 1});
  if (!loaded) throw InternalFailure(text::concat("specs.yaml: ", loaded.error()));
  const auto* built = new std::shared_ptr<const Registry>(std::make_shared<const Registry>(std::move(loaded->registry)));
  cell.store(built, std::memory_order_release);
  return *built;
}

}  // namespace corvane::registry
