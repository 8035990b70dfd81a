// The loaded model roster: providers by name and routable models by key.
//
// A `Registry` is immutable once loaded and read by any number of threads
// without locking. Every model names a provider the registry holds, and every
// model key starts with its provider's name and "/", so a key names exactly one
// provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/records.h"

namespace corvane::registry {

// How a provider authenticates: the roster's `env_api_key` and `auth` in one value.
struct ProviderAuth {
  enum class Kind : std::uint8_t {
    EnvKey,  // the key is read from the variable `env_key`
    None,    // the provider is sent no credential
    OAuth,   // the provider gets a token the system obtains
    Unset,   // the roster records no way to authenticate
  };
  Kind kind = Kind::Unset;
  std::string_view env_key;  // interned; set only for EnvKey, and may be empty

  friend bool operator==(const ProviderAuth&, const ProviderAuth&) = default;
};

struct ProviderSpec {
  std::string_view name;  // interned: valid for the life of the process
  std::string base_url;   // exactly as written
  ProviderAuth auth;
};

struct ModelSpec {
  std::string provider;
  std::string model;  // the name sent upstream
  std::vector<SupportedApi> supported_apis;
  Capabilities capabilities;
  std::optional<std::string> deprecation_date;
};

// Hashing that lets the maps be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename T>
using NameTable = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

struct Registry {
  NameTable<ProviderSpec> providers;
  NameTable<ModelSpec> models;

  [[nodiscard]] const ProviderSpec* provider(std::string_view name) const {
    auto found = providers.find(name);
    return found == providers.end() ? nullptr : &found->second;
  }
  [[nodiscard]] const ModelSpec* model(std::string_view key) const {
    auto found = models.find(key);
    return found == models.end() ? nullptr : &found->second;
  }
};

}  // namespace corvane::registry
