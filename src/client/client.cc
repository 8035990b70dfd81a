/*
 * Builds one shared, unchanging Client from a configuration in a fixed order. It first resolves
 * the roster path and loads that file over the built-in roster, or takes the built-in roster when
 * no file is named. It then refuses a bad `providers` declaration, creates the HTTP client with
 * the converted timeout, and fixes the credentials. Any step that refuses returns its Error at
 * once, so no later step runs. fix_credentials relies on check_declaration having already refused
 * every declared name the roster lacks.
 */
#include "client/client.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "gateway/types/internal_failure.h"
#include "os/file.h"
#include "registry/check.h"
#include "registry/load.h"
#include "runtime/log.h"
#include "text/concat.h"
#include "text/control.h"

namespace corvane {

namespace {

using gateway::Error;
using gateway::Result;

// A roster is a few hundred kilobytes at most; this bounds what a path naming
// the wrong file (a device, a log) can make construction read and hold.
constexpr std::size_t kMaxRosterFileBytes = std::size_t{64} << 20;

Error invalid_roster(std::string detail) { return Error(Error::InvalidRoster{std::move(detail)}); }

// The roster file the configuration or CORVANE_SPECS names, if any. A path no
// file can have is refused as the configuration's fault or the roster's.
Result<std::optional<std::string>> roster_path(const ClientConfig& config, const EnvLookup& env) {
  // An explicit specs_path wins, and CORVANE_SPECS is then never read. A bad path here is the
  // caller's configuration error (InvalidInput), while a bad CORVANE_SPECS path is InvalidRoster.
  if (config.specs_path) {
    if (auto fault = path_fault("specs_path", *config.specs_path)) {
      return std::unexpected(Error(Error::InvalidInput{std::move(*fault)}));
    }
    return *config.specs_path;
  }
  auto named = nonempty_unicode_env(env, "CORVANE_SPECS");
  if (named) {
    if (auto fault = path_fault("CORVANE_SPECS", *named)) return std::unexpected(invalid_roster(std::move(*fault)));
  }
  // When neither source names a file, this is an empty optional, and create falls back to the
  // built-in roster.
  return named;
}

// Loads the file over the shared built-in roster, holds the result to the
// roster-file rules and reports what was found.
Result<std::shared_ptr<const registry::Registry>> load_roster_file(const std::string& roster) {
  // The read stops at kMaxRosterFileBytes (64 MiB). Any read failure is reported as InvalidRoster,
  // prefixed with the path.
  auto text = read_regular_text_file(roster, kMaxRosterFileBytes);
  if (!text) return std::unexpected(invalid_roster(text::concat(roster, ": ", text.error())));
  const registry::RosterSource source{roster, *text};
  // The file is the only source, a span of one element, layered over the shared built-in roster.
  // The built-in roster itself is not changed.
  auto loaded = registry::load_registry_over(*registry::builtin_registry(), {&source, 1});
  if (!loaded) return std::unexpected(invalid_roster(std::move(loaded.error())));
  // The roster-file rules are checked on the merged registry, so built-in entries the file keeps
  // are checked too.
  if (auto fault = registry::check_roster_file(loaded->registry, roster)) {
    return std::unexpected(invalid_roster(std::move(*fault)));
  }
  for (const std::string& replaced : loaded->replaced) {
    log::warn(log::target::registry, "the roster file replaced a built-in provider entry, models included",
              {{"provider", replaced}, {"roster", roster}});
  }
  for (const std::string& shared : registry::shared_key_variables(loaded->registry)) {
    log::warn(log::target::registry,
              text::concat(shared,
                           "; one will authenticate with the other's key, which is what you want only if they "
                           "really do share a credential"),
              {{"roster", roster}});
  }
  log::info(log::target::registry, "model roster loaded",
            {{"roster", roster},
             {"providers", loaded->registry.providers.size()},
             {"models", loaded->registry.models.size()}});
  return std::make_shared<const registry::Registry>(std::move(loaded->registry));
}

// This list only feeds the refusal message. Sorting makes that message independent of the table's
// iteration order, so a roster holding "b" and "a" reads "a, b".
std::vector<std::string_view> sorted_provider_names(const registry::Registry& registry) {
  std::vector<std::string_view> names;
  names.reserve(registry.providers.size());
  for (const auto& [name, _] : registry.providers) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// The declared providers in ascending byte order of name.
std::vector<const std::pair<std::string, ProviderConfig>*> sorted_declarations(
    const json::Map<ProviderConfig>& providers) {
  // These pointers point into `providers.entries`, so they stay valid only while the configuration
  // they came from lives.
  std::vector<const std::pair<std::string, ProviderConfig>*> declared;
  declared.reserve(providers.entries.size());
  for (const auto& entry : providers.entries) declared.push_back(&entry);
  std::sort(declared.begin(), declared.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return declared;
}

// Names are checked in ascending order and the first refusal wins. For example, with "zeta" and
// "alpha" both unknown, the error names "alpha".
std::optional<Error> check_declaration(const ClientConfig& config, const registry::Registry& registry) {
  if (!config.providers) return std::nullopt;
  // An empty declaration only warns and is not refused. fix_credentials then enters no credential
  // at all.
  if (config.providers->entries.empty()) {
    log::warn(log::target::client,
              "`providers` is declared and empty, so no request can be routed; leave it absent to serve "
              "corvane's whole roster");
    return std::nullopt;
  }
  for (const auto* declared : sorted_declarations(*config.providers)) {
    if (registry.provider(declared->first)) {
      // Used as given, but a URL cannot carry a control character: libcurl
      // would read the text only up to a NUL, and so reach another host or path.
      const std::optional<std::string>& base_url = declared->second.base_url;
      if (base_url && text::has_control(*base_url)) {
        return Error(Error::InvalidInput{text::concat("providers: `", declared->first,
                                                      "`: base_url holds a control character, which a URL cannot "
                                                      "carry; remove it")});
      }
      continue;
    }
    // Only an unknown name reaches this point, and the message lists every provider the roster
    // holds.
    std::string known;
    for (std::string_view name : sorted_provider_names(registry)) {
      if (!known.empty()) known += ", ";
      known += name;
    }
    return Error(Error::InvalidInput{
        text::concat("providers: `", declared->first, "` is not a provider corvane serves; the roster has ", known)});
  }
  return std::nullopt;
}

// With a declaration, only the declared providers are offered a credential, each with its own
// settings. Without one, every roster provider is offered a credential with a null config. A
// provider for which for_provider yields null is left out of the table, not entered as null.
auth::Credentials fix_credentials(const ClientConfig& config, const registry::Registry& registry,
                                  const EnvLookup& env) {
  auth::Credentials credentials;
  auto enter = [&](const registry::ProviderSpec& spec, const ProviderConfig* provider_config) {
    if (auto credential = auth::Credentials::for_provider(spec, provider_config, env)) {
      credentials.insert(spec.name, std::move(credential));
    }
  };
  if (config.providers) {
    for (const auto* declared : sorted_declarations(*config.providers)) {
      const registry::ProviderSpec* spec = registry.provider(declared->first);
      // check_declaration runs before this in create, so this can only be reached if that order
      // changes.
      if (!spec) throw InternalFailure("Client::new refuses a declaration the roster does not hold");
      enter(*spec, &declared->second);
    }
  } else {
    for (const auto& [_, spec] : registry.providers) enter(spec, nullptr);
  }
  if (credentials.empty()) {
    log::warn(log::target::credentials,
              "no provider API keys found; every request will fail until one is set in the environment or "
              "declared under `providers`");
  } else if (log::enabled(log::Level::Info, log::target::credentials)) {
    log::info(log::target::credentials, "providers available", {{"providers", credentials.provider_names()}});
  }
  return credentials;
}

}  // namespace

// kMaxSecs is the largest second count whose millisecond value fits the rep type. For example, 600
// gives 600000 ms, 0 gives 1 ms, and anything above kMaxSecs gives milliseconds::max().
std::chrono::milliseconds http_timeout(std::uint64_t timeout_secs) noexcept {
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  if (timeout_secs == 0) return std::chrono::milliseconds(1);
  if (timeout_secs > kMaxSecs) return std::chrono::milliseconds::max();
  // The conversion from seconds to milliseconds is exact here, because timeout_secs is at most
  // kMaxSecs.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(timeout_secs));
}

// This overload reads the real process environment.
Result<std::shared_ptr<const Client>> Client::create(ClientConfig config) { return create(std::move(config), process_env); }

Result<std::shared_ptr<const Client>> Client::create(ClientConfig config, const EnvLookup& env) {
  auto roster = roster_path(config, env);
  if (!roster) return std::unexpected(std::move(roster.error()));
  std::shared_ptr<const registry::Registry> registry;
  if (*roster) {
    auto loaded = load_roster_file(**roster);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    registry = std::move(*loaded);
  } else {
    registry = registry::builtin_registry();
  }

  // The declaration is checked against the roster actually chosen, whether that is the file or the
  // built-in one.
  if (auto refused = check_declaration(config, *registry)) return std::unexpected(std::move(*refused));

  auto http = http::Client::create(http::ClientOptions{http_timeout(config.timeout())});
  // A failure to build the HTTP client surfaces as Error::Internal, carrying that client's
  // message.
  if (!http) return std::unexpected(Error(Error::Internal{std::move(http.error().message)}));

  auth::Credentials credentials = fix_credentials(config, *registry, env);
  // The constructor is private, so std::make_shared cannot reach it; the client is built with new
  // and then wrapped in a shared_ptr.
  return std::shared_ptr<const Client>(
      new Client(std::move(config), std::move(*http), std::move(credentials), std::move(registry)));
}

// A parse refusal becomes InvalidInput with the reader's message. A parsed configuration goes on
// to the overload that reads the process environment.
Result<std::shared_ptr<const Client>> Client::from_json(std::string_view config_json) {
  auto config = ClientConfig::from_json(config_json);
  if (!config) return std::unexpected(Error(Error::InvalidInput{config.error().to_string()}));
  return create(std::move(*config));
}

}  // namespace corvane
