// The credential table of one client: at most one credential per provider,
// fixed at construction and read without locks afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credential.h"
#include "client/config.h"
#include "os/environment.h"
#include "registry/registry.h"

namespace corvane::auth {

class Credentials {
 public:
  // The credential a provider gets, first match winning: a Google Cloud token
  // source for `auth: oauth`; else the configuration's non-empty `api_key`;
  // else none for `auth: none` or no key variable; else the named variable's
  // value when it is set, valid UTF-8 and not empty. `config` is null when
  // the configuration declares no providers. Never fails.
  [[nodiscard]] static std::shared_ptr<const Credential> for_provider(const registry::ProviderSpec& spec,
                                                                      const ProviderConfig* config,
                                                                      const EnvLookup& env);

  // The header and prefix of a static key: "x-api-key" bare for the provider
  // named exactly "anthropic", else "Authorization" with "Bearer ".
  [[nodiscard]] static KeyScheme scheme(std::string_view provider) noexcept;

  // Enters `credential` under `provider` (an interned name).
  void insert(std::string_view provider, std::shared_ptr<const Credential> credential);

  // Null when the provider has no credential; valid while the table lives.
  [[nodiscard]] const Credential* find(std::string_view provider) const noexcept;
  // The same credential, shared beyond the table's life.
  [[nodiscard]] std::shared_ptr<const Credential> share(std::string_view provider) const;

  // The providers that have a credential, in ascending byte order.
  [[nodiscard]] std::vector<std::string> provider_names() const;
  [[nodiscard]] std::size_t size() const noexcept { return table_.size(); }
  [[nodiscard]] bool empty() const noexcept { return table_.empty(); }

 private:
  registry::NameTable<std::shared_ptr<const Credential>> table_;
};

}  // namespace corvane::auth
