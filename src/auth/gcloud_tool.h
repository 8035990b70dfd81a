// The gcloud tool as a token source: `gcloud config config-helper
// --format=json` prints the active account's access token and its expiry.
// The tool is started directly (no shell) with its standard error discarded,
// which may hold account details.
#pragma once

#include <chrono>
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

// How long one run of the tool may take.
inline constexpr std::chrono::milliseconds kToolTimeout{60'000};

// A provider that runs the tool at `path` for each token, each run for at
// most `limit`. The tool runs in a process group of its own, and the whole
// group is ended when the run ends, however it ends: the tool done or given
// up on, its call's fetch ended, this process exiting or its interpreter
// finalizing (end_tool_runs), or this process ending with nothing run at all
// (killed, or leaving by _exit): the group's leader, a child of this process
// that waits for nothing else, ends it then.
[[nodiscard]] std::shared_ptr<AccessTokenProvider> gcloud_tool(std::string path,
                                                               std::chrono::milliseconds limit = kToolTimeout);

// Ends every run of the tool this process has under way, with all it
// started: for the end of the process, or of the interpreter it serves, after
// which no call is left to wait for a token.
void end_tool_runs() noexcept;

}  // namespace corvane::auth
