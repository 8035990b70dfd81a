// The native client: a roster, one pooled HTTP client and one credential per
// provider, built once from the configuration and never changed afterwards.
//
// A `Client` is shared (`std::shared_ptr<const Client>`) by every request and
// stream of its caller, from any thread. Construction is synchronous, needs
// no runtime and sends nothing over the network.
#pragma once

#include <memory>
#include <string_view>

#include "client/config.h"
#include "client/credentials.h"
#include "gateway/types/error.h"
#include "os/environment.h"
#include "protocol/http/client.h"
#include "registry/registry.h"

namespace corvane {

class Client {
 public:
  // Builds a client from a configuration: chooses and loads the roster,
  // checks a roster file and logs what it found, checks the `providers`
  // declaration, builds the HTTP client and fixes each provider's credential.
  static gateway::Result<std::shared_ptr<const Client>> create(ClientConfig config);
  // The same, reading CORVANE_SPECS and the key variables through `env`.
  static gateway::Result<std::shared_ptr<const Client>> create(ClientConfig config, const EnvLookup& env);

  // Reads the configuration text first; a refusal is Error::InvalidInput.
  static gateway::Result<std::shared_ptr<const Client>> from_json(std::string_view config_json);

  [[nodiscard]] const ClientConfig& config() const noexcept { return config_; }
  [[nodiscard]] const std::shared_ptr<http::Client>& http() const noexcept { return http_; }
  [[nodiscard]] const auth::Credentials& credentials() const noexcept { return credentials_; }
  [[nodiscard]] const registry::Registry& registry() const noexcept { return *registry_; }
  [[nodiscard]] const std::shared_ptr<const registry::Registry>& registry_handle() const noexcept {
    return registry_;
  }

 private:
  Client(ClientConfig config, std::shared_ptr<http::Client> http, auth::Credentials credentials,
         std::shared_ptr<const registry::Registry> registry)
      : config_(std::move(config)),
        http_(std::move(http)),
        credentials_(std::move(credentials)),
        registry_(std::move(registry)) {}

  ClientConfig config_;
  std::shared_ptr<http::Client> http_;
  auth::Credentials credentials_;
  std::shared_ptr<const registry::Registry> registry_;
};

// The HTTP client's overall timeout for `timeout_secs` seconds. libcurl reads
// zero as "no limit", so zero becomes the shortest limit it keeps (1 ms);
// a value beyond the timer's range saturates.
[[nodiscard]] std::chrono::milliseconds http_timeout(std::uint64_t timeout_secs) noexcept;

}  // namespace corvane
