/*
 * Finds application-default credentials in a fixed order: a file named by the environment, the
 * gcloud well-known file when it exists, the metadata server, then the gcloud tool on PATH. A
 * chosen file settles the outcome even if it cannot be read or parsed, and only a failed metadata
 * probe falls through to the tool. Bad path variables or a bad metadata host end discovery at
 * once.
 */
#include <sys/stat.h>

#include "auth/access_token_provider.h"
#include "auth/gcloud_tool.h"
#include "auth/metadata_server.h"
#include "auth/service_account.h"
#include "auth/token_endpoint.h"
#include "os/file.h"
#include "protocol/http/client.h"
#include "runtime/async.h"
#include "text/concat.h"

namespace corvane::auth {

namespace {

// Credentials files are a few kilobytes; a path naming something else (a
// device, a log) is refused before it can make a request read or wait long.
constexpr std::size_t kMaxCredentialFileBytes = std::size_t{1} << 20;

// A path from the variable `name`, when it is set; refused when no file can
// have it.
std::expected<std::optional<std::string>, std::string> path_variable(const EnvLookup& env, const char* name) {
  // A present value must pass path_fault; an absent one is returned unchanged, so callers see
  // nullopt.
  auto value = nonempty_unicode_env(env, name);
  if (value) {
    if (auto fault = path_fault(name, *value)) return std::unexpected(std::move(*fault));
  }
  return value;
}

// Where `gcloud auth application-default login` leaves its file.
std::expected<std::optional<std::string>, std::string> well_known_file(const EnvLookup& env) {
  auto dir = path_variable(env, "CLOUDSDK_CONFIG");
  if (!dir) return dir;
  // CLOUDSDK_CONFIG overrides HOME. With neither set, the result is an empty optional and the
  // caller skips the well-known file.
  if (*dir) return text::concat(**dir, "/application_default_credentials.json");
  auto home = path_variable(env, "HOME");
  if (!home || !*home) return home;
  return text::concat(**home, "/.config/gcloud/application_default_credentials.json");
}

bool exists(const std::string& path) {
  // Only existence is checked: a directory or an unreadable entry still counts, and it is left to
  // from_file's read to fail.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

runtime::Async<AccessTokenProviderResult> from_file(std::string path, std::string_view named_by,
                                                    std::shared_ptr<const Clock> clock) {
  // Named first: GCC 12 mishandles a capturing lambda built inside a co_await.
  auto read = [path] { return read_regular_text_file(path, kMaxCredentialFileBytes); };
  // The read goes through run_blocking and is capped at 1 << 20 bytes (1 MiB).
  auto text = co_await runtime::run_blocking(std::move(read));
  if (!text) co_return std::unexpected(text::concat(named_by, " ", path, " cannot be read: ", text.error()));
  // Each chosen file gets its own HTTP client for the token endpoint.
  auto http = http::Client::create(http::ClientOptions{kTokenRequestTimeout});
  if (!http) co_return std::unexpected(text::concat("no HTTP client for the token endpoint: ", http.error().message));
  co_return credentials_from_file_text(*text, path, std::move(*http), std::move(clock));
}

}  // namespace

runtime::Async<AccessTokenProviderResult> discover_application_default(EnvLookup env,
                                                                        std::shared_ptr<const Clock> clock) {
  auto named = path_variable(env, "GOOGLE_APPLICATION_CREDENTIALS");
  if (!named) co_return std::unexpected(std::move(named.error()));
  if (*named) {
    co_return co_await from_file(std::move(**named), "the credentials file named by GOOGLE_APPLICATION_CREDENTIALS",
                                 std::move(clock));
  }
  auto found = well_known_file(env);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Kept past the probe, so the final message can name the missing well-known file, or say HOME is
  // unset when there was none.
  const std::optional<std::string> well_known = std::move(*found);
  if (well_known && exists(*well_known)) {
    std::string path = *well_known;
    co_return co_await from_file(std::move(path), "the gcloud credentials file", std::move(clock));
  }

  auto host = metadata_host(env);
  if (!host) co_return std::unexpected(std::move(host.error()));
  std::shared_ptr<const Clock> metadata_clock = clock;
  auto metadata = co_await probe_metadata_server(std::move(*host), std::move(metadata_clock));
  // Only a successful probe returns; its failure text is reused in the final message.
  if (metadata) co_return metadata;

  if (auto gcloud = find_gcloud(env)) co_return gcloud_tool(std::move(*gcloud));
  co_return std::unexpected(text::concat(
      "no application-default credentials were found: GOOGLE_APPLICATION_CREDENTIALS is not set, ",
      well_known ? text::concat("there is no ", *well_known) : std::string("HOME is not set"), ", ", metadata.error(),
      ", and no gcloud tool is on PATH. Set GOOGLE_APPLICATION_CREDENTIALS to a credentials file, or run "
      "`gcloud auth application-default login`"));
}

}  // namespace corvane::auth
