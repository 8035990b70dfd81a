// A source of Google Cloud access tokens found by application-default
// discovery: a credentials file, the instance metadata server, or the gcloud
// tool. Its failures are descriptions for people; none holds a secret.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "auth/clock.h"
#include "os/environment.h"
#include "runtime/async_fwd.h"

namespace corvane::auth {

struct AccessToken {
  std::string token;
  WallTime expiry;  // as the issuer gave it, fractions of a second included
};

class AccessTokenProvider {
 public:
  virtual ~AccessTokenProvider() = default;
  virtual runtime::Async<std::expected<AccessToken, std::string>> access_token(std::string_view scope) = 0;
  // Where the tokens come from, as failures name it: "the metadata server at
  // HOST", "the gcloud tool".
  [[nodiscard]] virtual std::string name() const = 0;
};

using AccessTokenProviderResult = std::expected<std::shared_ptr<AccessTokenProvider>, std::string>;

// Application-default discovery, in this order: the file named by
// GOOGLE_APPLICATION_CREDENTIALS (a service account or an authorized user);
// the gcloud tool's well-known file; the instance metadata server
// (GCE_METADATA_HOST, never through a proxy); the gcloud tool on PATH.
runtime::Async<AccessTokenProviderResult> discover_application_default(EnvLookup env,
                                                                        std::shared_ptr<const Clock> clock);

}  // namespace corvane::auth
