// The instance metadata server of a Google Cloud machine as a token source.
//
// Its host is GCE_METADATA_HOST when set (host and optional port), else the
// server's well-known name. It is spoken to over plain HTTP, never through a
// proxy, and only trusted when it answers with "Metadata-Flavor: Google".
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "auth/access_token_provider.h"

namespace corvane::auth {

inline constexpr std::string_view kDefaultMetadataHost = "metadata.google.internal";

// The metadata server's host and port, or why GCE_METADATA_HOST cannot name one.
[[nodiscard]] std::expected<std::string, std::string> metadata_host(const EnvLookup& env);

// Asks whether a metadata server answers at `host`; a provider when it does,
// else the reason it does not.
runtime::Async<AccessTokenProviderResult> probe_metadata_server(std::string host, std::shared_ptr<const Clock> clock);

}  // namespace corvane::auth
