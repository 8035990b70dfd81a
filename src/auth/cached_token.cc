/*
 * Turns an OAuth token's wall-clock refresh and expiry times into monotonic instants, so freshness
 * checks do not shift when the wall clock is changed.
 */
#include "auth/cached_token.h"

#include <utility>

namespace corvane::auth {

std::optional<CachedToken> CachedToken::from_token(OAuthToken token, WallTime now, const Clock& clock) {
  if (token.refresh_at && token.expires_at && *token.refresh_at > *token.expires_at) return std::nullopt;
  const Instant reading = clock.monotonic_now();
  auto convert = [&](const std::optional<WallTime>& at) -> std::optional<Instant> {
    if (!at) return std::nullopt;
    // Compared before subtracting: far-apart times would overflow the difference.
    if (*at <= now) return reading;
    // When now is before the epoch, at minus now could exceed the largest nanosecond count. That
    // case is clamped to the maximum, and the add to reading saturates.
    const auto ahead = (now.time_since_epoch().count() < 0 &&
                        at->time_since_epoch() > std::chrono::nanoseconds::max() + now.time_since_epoch())
                           ? std::chrono::nanoseconds::max()
                           : *at - now;
    return saturating_add(reading, ahead);
  };
  CachedToken cached{std::move(token.token), convert(token.refresh_at), convert(token.expires_at)};
  return cached;
}

bool CachedToken::fresh_at(Instant now) const noexcept {
  // A missing time sets no limit. A token past refresh_at but before expires_at is stale yet
  // unexpired.
  return (!refresh_at || now < *refresh_at) && unexpired_at(now);
}

bool CachedToken::unexpired_at(Instant now) const noexcept { return !expires_at || now < *expires_at; }

}  // namespace corvane::auth
