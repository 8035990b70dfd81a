// One provider's credential and how it is written into a request.
//
// A static key is written as it stands. A token credential keeps the last
// access token its source gave and fetches a new one only when that one is
// due; one fair asynchronous lock per credential is held from the cache check
// to the end of a fetch, so a burst of requests at expiry makes one fetch.
//
// A call's time limit covers its wait for a token too: a wait still going on
// at the call's deadline ends the call, abandons its fetch (which releases the
// lock and leaves the cache as it was) and leaves any other call's wait alone.
//
// Credentials are shared: the `Credentials` table holds each behind a
// `std::shared_ptr<const Credential>`, and whoever needs one beyond the
// client's life (a request in flight) keeps its own reference.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/cached_token.h"
#include "auth/clock.h"
#include "auth/token_source.h"
#include "gateway/types/error.h"
#include "protocol/http/client.h"
#include "runtime/async_fwd.h"
#include "runtime/fair_mutex.h"

namespace corvane::auth {

// The header a key goes in and the text written before it.
struct KeyScheme {
  std::string_view header;
  std::string_view prefix;

  friend bool operator==(const KeyScheme&, const KeyScheme&) = default;
};

struct StaticKey {
  std::string_view header;
  std::string_view prefix;
  std::string secret;  // never empty

  // Sets the key's header on `request` (replacing one of that name), marked
  // sensitive. A key holding a byte a header cannot carry fails every request.
  [[nodiscard]] gateway::Result<http::Request> apply(http::Request request) const;
};

// "Bearer " and the token, marked sensitive, or the refusal of a token that
// holds a byte a header cannot carry.
[[nodiscard]] gateway::Result<http::Header> bearer_value(std::string_view token);

// A request with its credential header set, and the secret that header
// carries (the key, or the token sent) as the server reads it, without the
// spaces and tabs around it, kept by the request to redact what comes back:
// a token refreshed meanwhile by another request is not the one this
// request's provider may echo.
struct Authorized {
  http::Request request;
  std::string secret;
};

// When a call's time runs out, on the clock timers run on.
using Deadline = std::chrono::steady_clock::time_point;

class TokenCredential {
 public:
  explicit TokenCredential(std::shared_ptr<TokenSource> source,
                           std::shared_ptr<const Clock> clock = system_clock());
  TokenCredential(const TokenCredential&) = delete;
  TokenCredential& operator=(const TokenCredential&) = delete;

  // Waits for the lock and a token until `deadline` at the latest; a wait
  // still going on then is the source's timed-out failure.
  [[nodiscard]] runtime::Async<gateway::Result<Authorized>> authorize(http::Request request,
                                                                      std::optional<Deadline> deadline) const;

 private:
  [[nodiscard]] runtime::Async<gateway::Result<Authorized>> reuse_or_fetch(http::Request request) const;

  std::shared_ptr<TokenSource> source_;
  std::shared_ptr<const Clock> clock_;
  mutable runtime::FairMutex lock_;
  mutable std::optional<CachedToken> cache_;  // guarded by lock_
};

class Credential {
 public:
  explicit Credential(StaticKey key) : kind_(std::in_place_type<StaticKey>, std::move(key)) {}
  explicit Credential(std::shared_ptr<TokenSource> source, std::shared_ptr<const Clock> clock = system_clock())
      : kind_(std::in_place_type<TokenCredential>, std::move(source), std::move(clock)) {}
  Credential(const Credential&) = delete;
  Credential& operator=(const Credential&) = delete;

  // Sets the credential header on `request` (replacing one of that name),
  // marked sensitive, and gives the secret it carries. A token credential may
  // wait for its lock and for a token fetch, until `deadline` when one is
  // given. On error the request is dropped.
  [[nodiscard]] runtime::Async<gateway::Result<Authorized>> authorize(
      http::Request request, std::optional<Deadline> deadline = std::nullopt) const;

  [[nodiscard]] const StaticKey* static_key() const noexcept { return std::get_if<StaticKey>(&kind_); }
  [[nodiscard]] const TokenCredential* token_credential() const noexcept {
    return std::get_if<TokenCredential>(&kind_);
  }

 private:
  std::variant<StaticKey, TokenCredential> kind_;
};

}  // namespace corvane::auth
