// One provider's credential and how it is written into a request.
//
// A static key is written as it stands. A token credential keeps the last
// access token its source gave and fetches a new one only when that one is
// due. Nothing is locked across a wait: a plain mutex guards the cache, the
// fetches in flight and the calls waiting.
//
// A fetch runs as a task of the credential's own, bounded only by the
// source's own limits (a token endpoint's, the gcloud tool's): no call giving
// up on it ends it, however many do. The first token any fetch brings is
// cached and serves every call waiting and the calls after it; the other
// fetches then in flight are ended, a tool they run killed, as nothing waits
// for what they would bring. A credential destroyed ends its fetches too.
//
// A call that finds the token missing or due joins the youngest fetch in
// flight, so a burst of calls makes one fetch. It starts a fresh one instead
// when there is none, or when the youngest has run for the call's whole
// limit or every call that waited on it gave up on it (out of time or
// cancelled): such a fetch may have lost its answer. The calls already
// waiting wait on the fresh one with it. At most two fetches (kMaxFetches)
// run for one credential: with two in flight, a call joins the youngest
// whatever its age, and a slot frees when a fetch ends, at its own limit at
// the latest. A fetch that fails settles the calls waiting on it, if any
// (they wait on the youngest), and lets the next call start another; an
// older one failing changes nothing.
//
// A call's time limit covers its wait for a token too: no call waits past
// its deadline. A call whose time runs out is served the cached token when
// that has not expired, and fails with the source's timed-out error
// otherwise. A call that found its token due but not expired waits for the
// refresh only a short part of its time (a tenth of its limit, a second at
// most; see kStaleWait); then it goes on with the cached token, and the
// refresh goes on for the calls after it. A fetch that fails while the
// cached token has not expired serves that token to the calls waiting on it
// too. Either way one WARN event says the token was served from the cache:
// one for each call whose wait ended, one for each failed fetch that calls
// waited on.
//
// In a child of fork the credential starts afresh whole, its cached token
// kept: its lock is found free, and the fetches in flight and the calls
// waiting on them are the parent's, which go on in the parent only; the
// child's first call that needs a token forgets them (their slots free) and
// starts a fetch of its own, never joining one of theirs.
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
  // source's timed-out failure otherwise. A cached token that is due but not
  // expired is served after a shorter wait, bounded by `limit`, the call's
  // own time limit (zero: none). A fetch that has run for `limit` is not
  // joined while another may start.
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
