// An access token as the cache keeps it: its times moved onto the monotonic
// clock, so that a change of the wall clock cannot make it fresh again.
#pragma once

#include <optional>
#include <string>

#include "auth/clock.h"
#include "auth/token_source.h"

namespace corvane::auth {

struct CachedToken {
  std::string token;
  std::optional<Instant> refresh_at;
  std::optional<Instant> expires_at;

  // Converts `token`, given the wall-clock time `now`, reading the monotonic
  // clock once: each time becomes that reading plus how far it lies after
  // `now` (a time not after `now` becomes the reading itself). Nothing when
  // the token is due for refresh after it expires.
  static std::optional<CachedToken> from_token(OAuthToken token, WallTime now, const Clock& clock);

  // Fresh: neither due nor expired at `now` (an instant equal to `now` counts as reached).
  [[nodiscard]] bool fresh_at(Instant now) const noexcept;
  // Still accepted at `now`.
  [[nodiscard]] bool unexpired_at(Instant now) const noexcept;
};

}  // namespace corvane::auth
