#include "registry/load.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "registry/cite.h"
#include "registry/intern.h"
#include "text/concat.h"

namespace corvane::registry {

namespace {

// What a provider name that holds a "/" should have been: without its
// trailing slashes when those are all it has, else its first segment.
std::string_view suggested_name(std::string_view name) {
  std::string_view trimmed = name.substr(0, name.find_last_not_of('/') + 1);
  if (trimmed.find('/') == std::string_view::npos) return trimmed;
  trimmed.remove_prefix(trimmed.find_first_not_of('/'));
  return trimmed.substr(0, trimmed.find('/'));
}

// The first rule a model key breaks under provider `p`, or nothing.
std::optional<std::string> key_fault(std::string_view p, std::string_view key) {
  if (key.size() <= p.size() || !key.starts_with(p) || key[p.size()] != '/') {
    const std::string shown = cited(p);
    return text::concat("a model key is the whole string a caller routes with, so one under provider `",
                        shown, "` has to start with `", shown, "/`");
  }
  std::string_view rest = key.substr(p.size() + 1);
  if (rest.empty()) {
    return text::concat("nothing follows the `", cited(p), "/` prefix, so this key names no model");
  }
  if (rest.front() == '/' || rest.back() == '/' || rest.find("//") != std::string_view::npos) {
    return "an empty path segment";
  }
  if (key.find('*') != std::string_view::npos) {
    return "a `*` is matched literally, not as a pattern, so this key registers one model named `*` and "
           "nothing else. The roster is closed — write each model out under its own key";
  }
  return std::nullopt;
}

}  // namespace

std::expected<LoadedRegistry, std::string> load_registry(std::span<const RosterSource> sources) {
  return load_registry_over(Registry{}, sources);
}

std::expected<LoadedRegistry, std::string> load_registry_over(const Registry& base,
                                                              std::span<const RosterSource> sources) {
  // Byte order of names, which is the order providers are checked in. The
  // first source's map is taken whole; a later source's providers are moved
  // in, and the name of the source each came from noted beside it.
  NameMap<ProviderEntry> merged;
  std::unordered_map<std::string_view, std::string_view> later_source;
  LoadedRegistry out;
  for (const RosterSource& source : sources) {
    auto file = read_registry_file(source.text);
    if (!file) return std::unexpected(text::concat(source.name, ": ", file.error()));
    const bool first = &source == &sources.front();
    if (first) merged = std::move(file->providers);
    for (auto& [name, entry] : first ? merged : file->providers) {
      bool added = true;
      if (!first) {
        auto [at, inserted] = merged.insert_or_assign(name, std::move(entry));
        added = inserted;
        later_source.insert_or_assign(at->first, source.name);
      }
      if (!added || base.provider(name) != nullptr) out.replaced.push_back(name);
    }
  }
  const auto source_of = [&](std::string_view name) {
    auto found = later_source.find(name);
    return found == later_source.end() ? sources.front().name : found->second;
  };

  // What the sources leave of the base. It was checked when it was loaded, so
  // only the sources' providers can break a rule below; checking them alone in
  // byte order refuses what checking the whole merged roster would.
  std::size_t models = base.models.size();
  for (const auto& [_, entry] : merged) models += entry.models.size();
  Registry& registry = out.registry;
  registry.providers.reserve(base.providers.size() + merged.size());
  registry.models.reserve(models);
  for (const auto& [name, spec] : base.providers) {
    if (!merged.contains(name)) registry.providers.emplace(name, spec);
  }
  for (const auto& [key, model] : base.models) {
    if (!merged.contains(model.provider)) registry.models.emplace(key, model);
  }

  for (auto& [p, entry] : merged) {
    auto refuse = [&](std::string_view detail) {
      return std::unexpected(text::concat(source_of(p), ": ", detail));
    };
    if (p.empty()) return refuse("a provider name is empty");
    if (p.find('/') != std::string::npos) {
      return refuse(text::concat("`", cited(p),
                                 "`: a provider name is one segment and carries no `/` — write `",
                                 cited(suggested_name(p)),
                                 "`, and file its models under its own `models:` map"));
    }

    ProviderAuth auth;
    if (entry.env_api_key) {
      if (entry.auth == Auth::None) {
        return refuse(text::concat(
            "`", cited(p),
            "`: `auth: none` says this provider is sent no credential, so there is no variable for it "
            "to read — drop whichever of the two lines is wrong"));
      }
      if (entry.auth == Auth::OAuth) {
        return refuse(text::concat(
            "`", cited(p),
            "`: `auth: oauth` says this provider mints its own token, so there is no variable for it to "
            "read — drop whichever of the two lines is wrong"));
      }
      auth = {ProviderAuth::Kind::EnvKey, intern(*entry.env_api_key)};
    } else if (entry.auth == Auth::None) {
      auth.kind = ProviderAuth::Kind::None;
    } else if (entry.auth == Auth::OAuth) {
      auth.kind = ProviderAuth::Kind::OAuth;
    }

    for (auto& [key, model] : entry.models) {
      if (auto fault = key_fault(p, key)) return refuse(text::concat("`", cited(key), "`: ", *fault));
      std::string upstream = model.model ? std::move(*model.model) : key.substr(key.rfind('/') + 1);
      registry.models.emplace(key, ModelSpec{p, std::move(upstream), std::move(model.supported_apis),
                                             model.capabilities, std::move(model.deprecation_date)});
    }
    registry.providers.emplace(p, ProviderSpec{intern(p), std::move(entry.base_url), auth});
  }
  std::sort(out.replaced.begin(), out.replaced.end());
  return out;
}

}  // namespace corvane::registry
