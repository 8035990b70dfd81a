// The gcloud tool as a token source: `gcloud config config-helper
// --format=json` prints the active account's access token and its expiry.
// The tool is started directly (no shell) with its standard error discarded,
// which may hold account details.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/access_token_provider.h"

namespace corvane::auth {

// The first executable named "gcloud" in the directories of PATH.
[[nodiscard]] std::optional<std::string> find_gcloud(const EnvLookup& env);

// An RFC 3339 time ("2030-01-02T03:04:05.678Z", or with a "+hh:mm" offset).
[[nodiscard]] std::optional<WallTime> parse_rfc3339(std::string_view text);

// A provider that runs the tool at `path` for each token.
[[nodiscard]] std::shared_ptr<AccessTokenProvider> gcloud_tool(std::string path);

}  // namespace corvane::auth
