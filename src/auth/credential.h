// One provider's credential and how it is written into a request.
//
// A static key is written as it stands. A token credential keeps the last
// access token its source gave and fetches a new one only when that one is
// due. A fetch runs as a task of the credential's own, bounded only by the
// source's own limits, and writes the cache when it brings a token; calls
// that find the token due join the fetch in flight or start one, so a burst
// of requests at expiry makes one fetch. Nothing is locked across a wait: a
// plain mutex guards the cache and the calls waiting.
//
// A call's time limit covers its wait for a token too. A call whose time
// runs out stops waiting: it is served the cached token when that has not
// expired, and fails with the source's timed-out error otherwise. No call
// joins a fetch that no call waits for any more (the last one left, out of
// time or cancelled), nor one that has already run for as long as the call
// may wait in all, which may have lost its answer: it starts a fresh one,
// which serves the calls already waiting too. The fetch left behind runs on,
// one at most, in case it was only slow (from a source slower than the
// calls' limit no token could come otherwise): the first token to come, from
// either, is cached and serves every call waiting, and the other fetch is
// ended, a tool it runs killed. A fetch left behind in its place ends it too.
// A fetch that fails lets the next call start another; a credential
// destroyed stops its fetches.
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
// A call's own time limit, timeout_secs; zero: none.
using Limit = std::chrono::milliseconds;

class TokenCredential {
 public:
  explicit TokenCredential(std::shared_ptr<TokenSource> source,
                           std::shared_ptr<const Clock> clock = system_clock());
  TokenCredential(const TokenCredential&) = delete;
  TokenCredential& operator=(const TokenCredential&) = delete;
  // Stops the fetch under way, if any.
  ~TokenCredential();

  // Waits for a token until `deadline` at the latest; a wait still going on
  // then serves the cached token while it has not expired, and is the
  // source's timed-out failure otherwise. A fetch that has run for `limit`,
  // the call's own time limit (zero: none), is not joined but replaced.
  [[nodiscard]] runtime::Async<gateway::Result<Authorized>> authorize(http::Request request,
                                                                      std::optional<Deadline> deadline,
                                                                      Limit limit) const;

  // Shared with the fetch in flight, which may outlive the credential.
  struct State;

 private:
  std::shared_ptr<State> state_;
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
  // wait for a token fetch, until `deadline` when one is given; `limit` is
  // the call's own time limit (zero: none). On error the request is dropped.
  [[nodiscard]] runtime::Async<gateway::Result<Authorized>> authorize(
      http::Request request, std::optional<Deadline> deadline = std::nullopt, Limit limit = Limit::zero()) const;

  [[nodiscard]] const StaticKey* static_key() const noexcept { return std::get_if<StaticKey>(&kind_); }
  [[nodiscard]] const TokenCredential* token_credential() const noexcept {
    return std::get_if<TokenCredential>(&kind_);
  }

 private:
  std::variant<StaticKey, TokenCredential> kind_;
};

}  // namespace corvane::auth
