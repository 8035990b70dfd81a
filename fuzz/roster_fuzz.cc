// Roster texts of any shape: reading and loading must refuse what is bad
// without crashing, hanging or growing without bound, and what loads must keep
// the registry's promises (every model under a provider it names).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/load.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::registry;
  const RosterSource source{"fuzz.yaml", {reinterpret_cast<const char*>(data), size}};
  auto loaded = load_registry({&source, 1});
  if (!loaded) {
    if (!std::string_view(loaded.error()).starts_with("fuzz.yaml: ")) std::abort();
    return 0;
  }
  for (const auto& [key, model] : loaded->registry.models) {
    const ProviderSpec* provider = loaded->registry.provider(model.provider);
    if (provider == nullptr || !key.starts_with(std::string(provider->name) + "/")) std::abort();
    if (key.find('*') != std::string::npos) std::abort();
  }
  return 0;
}
