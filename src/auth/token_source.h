// Where a token credential gets its access tokens.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "auth/clock.h"
#include "gateway/types/error.h"
#include "runtime/async_fwd.h"

namespace corvane::auth {

// An access token as its issuer gave it.
struct OAuthToken {
  std::string token;
  std::optional<WallTime> expires_at;  // absent: it never stops being accepted
  std::optional<WallTime> refresh_at;  // absent: never due for a new one
};

// Yields access tokens on request. Shared by the credential that owns it and
// any call in flight; callable from any runtime thread. A credential runs a
// few calls at once (two at most), and a call it has ended may still be
// unwinding while the next ones start.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // Nothing runs until the operation is first awaited. Dropping it at a
  // suspension point abandons the fetch.
  virtual runtime::Async<gateway::Result<OAuthToken>> token() = 0;

  // The failure of a call whose time ran out after it had waited `waited`
  // for a token from here: a network error naming where tokens come from.
  [[nodiscard]] virtual gateway::Error timed_out(std::chrono::milliseconds waited) const = 0;
};

}  // namespace corvane::auth
