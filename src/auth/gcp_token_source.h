// Access tokens for providers that authenticate with Google Cloud
// application-default credentials.
//
// Nothing is looked up when the source is made: the first token request runs
// discovery, and a discovery that fails is run again by the next request. A
// token is handed out with a refresh time ahead of its expiry.
//
// In a child of fork, a source the parent discovered is kept, and a discovery
// a thread of the parent had under way is run again by the child's first
// request rather than waited for (see runtime::AsyncOnceCell).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "auth/access_token_provider.h"
#include "auth/clock.h"
#include "auth/token_source.h"
#include "os/environment.h"

namespace corvane::auth {

// The Google Cloud platform-wide scope, the one scope asked for.
inline constexpr std::string_view kGcpScope = "https://www.googleapis.com/auth/cloud-platform";

// How long before expiry a token with `left` to live is due: half of it, at
// most 300 seconds, at least 5 seconds, and never more than `left`.
[[nodiscard]] std::chrono::nanoseconds refresh_margin(std::chrono::nanoseconds left) noexcept;

// The token as the cache takes it: the expiry cut to the whole second below,
// and the refresh time the margin before it. An expiry not after `now`
// (one before 1970 included) leaves the token already expired.
[[nodiscard]] OAuthToken to_oauth_token(const AccessToken& token, WallTime now);

class GcpTokenSource final : public TokenSource {
 public:
  using Discover = std::function<runtime::Async<AccessTokenProviderResult>()>;

  // Discovers application-default credentials through `env` when first asked.
  explicit GcpTokenSource(EnvLookup env, std::shared_ptr<const Clock> clock = system_clock());
  // Discovers through `discover` instead.
  GcpTokenSource(Discover discover, std::shared_ptr<const Clock> clock);
  ~GcpTokenSource() override;

  runtime::Async<gateway::Result<OAuthToken>> token() override;
  [[nodiscard]] gateway::Error timed_out(std::chrono::milliseconds waited) const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::auth
