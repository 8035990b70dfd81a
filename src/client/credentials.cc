/*
 * Decides each provider's credential and holds the results in a name table, filled during client
 * construction. Afterwards, find lends a raw pointer and share hands out shared ownership.
 */
#include "client/credentials.h"

#include <algorithm>

#include "auth/gcp_token_source.h"

namespace corvane::auth {

std::shared_ptr<const Credential> Credentials::for_provider(const registry::ProviderSpec& spec,
                                                            const ProviderConfig* config, const EnvLookup& env) {
  using Kind = registry::ProviderAuth::Kind;
  // OAuth is checked first, so it wins even over a configured api_key. The token source gets
  // `env`.
  if (spec.auth.kind == Kind::OAuth) return std::make_shared<const Credential>(std::make_shared<GcpTokenSource>(env));
  const KeyScheme key_scheme = scheme(spec.name);
  auto key = [&](std::string secret) {
    return std::make_shared<const Credential>(StaticKey{key_scheme.header, key_scheme.prefix, std::move(secret)});
  };
  // An empty configured api_key falls through to the key variable instead of yielding an empty
  // key.
  if (config && config->api_key && !config->api_key->empty()) return key(*config->api_key);
  // A provider with a non-EnvKey kind that gets this far has no configured key, so it has no
  // credential.
  if (spec.auth.kind != Kind::EnvKey) return nullptr;
  // The lookup takes a NUL-terminated name.
  const std::string variable(spec.auth.env_key);
  if (auto value = nonempty_unicode_env(env, variable.c_str())) return key(std::move(*value));
  return nullptr;
}

KeyScheme Credentials::scheme(std::string_view provider) noexcept {
  if (provider == "anthropic") return {"x-api-key", ""};
  return {"Authorization", "Bearer "};
}

void Credentials::insert(std::string_view provider, std::shared_ptr<const Credential> credential) {
  // A second insert for the same provider replaces the first credential.
  table_.insert_or_assign(std::string(provider), std::move(credential));
}

const Credential* Credentials::find(std::string_view provider) const noexcept {
  auto found = table_.find(provider);
  return found == table_.end() ? nullptr : found->second.get();
}

std::shared_ptr<const Credential> Credentials::share(std::string_view provider) const {
  auto found = table_.find(provider);
  return found == table_.end() ? nullptr : found->second;
}

// The names are sorted so the logged list has a fixed order.
std::vector<std::string> Credentials::provider_names() const {
  std::vector<std::string> names;
  names.reserve(table_.size());
  for (const auto& [name, _] : table_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvane::auth
