#include "auth/gcp_token_source.h"

#include <algorithm>

#include "runtime/async.h"
#include "runtime/once_cell.h"
#include "text/concat.h"

namespace corvane::auth {

using namespace std::chrono_literals;

// The label of every failure, whatever the roster calls the provider.
constexpr std::string_view kProviderLabel = "vertex";

// A wait that ran out of time carries libcurl's code for one
// (CURLE_OPERATION_TIMEDOUT), as an exchange that timed out does.
constexpr int kTimedOutCode = 28;

struct GcpTokenSource::State {
  Discover discover;
  std::shared_ptr<const Clock> clock;
  runtime::AsyncOnceCell<AccessTokenProvider> cell;
};

std::chrono::nanoseconds refresh_margin(std::chrono::nanoseconds left) noexcept {
  left = std::max(left, std::chrono::nanoseconds::zero());
  const std::chrono::nanoseconds half = std::min<std::chrono::nanoseconds>(left, 600s) / 2;
  return std::min<std::chrono::nanoseconds>(left, std::max<std::chrono::nanoseconds>(5s, half));
}

OAuthToken to_oauth_token(const AccessToken& token, WallTime now) {
  const WallTime expires_at = std::chrono::floor<std::chrono::seconds>(token.expiry);
  const std::chrono::nanoseconds left = expires_at > now ? expires_at - now : std::chrono::nanoseconds::zero();
  return OAuthToken{token.token, expires_at, expires_at - refresh_margin(left)};
}

GcpTokenSource::GcpTokenSource(EnvLookup env, std::shared_ptr<const Clock> clock)
    : GcpTokenSource(
          [env = std::move(env), clock]() { return discover_application_default(env, clock); }, clock) {}

GcpTokenSource::GcpTokenSource(Discover discover, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->discover = std::move(discover);
  state_->clock = std::move(clock);
}

GcpTokenSource::~GcpTokenSource() = default;

runtime::Async<gateway::Result<OAuthToken>> GcpTokenSource::token() {
  using gateway::Error;
  // The state outlives this call even if the source is released meanwhile.
  const std::shared_ptr<State> state = state_;
  Discover discover = state->discover;
  auto provider = co_await state->cell.get_or_try_init<std::string>(std::move(discover));
  if (!provider) co_return std::unexpected(Error(Error::CredentialResolution{std::string(kProviderLabel), provider.error()}));
  const std::shared_ptr<AccessTokenProvider> source = *provider;
  auto token = co_await source->access_token(kGcpScope);
  if (!token) co_return std::unexpected(Error(Error::CredentialResolution{std::string(kProviderLabel), token.error()}));
  co_return to_oauth_token(*token, state->clock->wall_now());
}

gateway::Error GcpTokenSource::timed_out(std::chrono::milliseconds waited) const {
  // Before discovery has settled on a source, the wait was for discovery.
  const std::shared_ptr<AccessTokenProvider> provider = state_->cell.get();
  const std::string source = provider ? provider->name() : std::string("application-default credentials");
  return gateway::Error(gateway::Error::Network{
      std::string(kProviderLabel),
      {kTimedOutCode, text::concat("Operation timed out after ", std::to_string(waited.count()),
                                   " milliseconds waiting for an access token from ", source)}});
}

}  // namespace corvane::auth
