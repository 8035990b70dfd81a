#include "auth/credential.h"

#include <algorithm>
#include <utility>

#include "runtime/async.h"
#include "runtime/log.h"
#include "text/concat.h"

namespace corvane::auth {

namespace {

using gateway::Error;
using gateway::Result;

// Bytes a header value cannot carry: controls other than tab, and DEL.
bool sendable(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

bool same_name(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void set_header(http::Request& request, http::Header header) {
  std::erase_if(request.headers, [&](const http::Header& h) { return same_name(h.name, header.name); });
  request.headers.push_back(std::move(header));
}

Error internal(std::string text) { return Error(Error::Internal{std::move(text)}); }

// The secret as the server reads it out of its header: HTTP drops the spaces
// and tabs around a field value and after the "Bearer" scheme, so that is the
// text a provider can quote back.
std::string as_received(std::string_view secret) {
  const std::size_t first = secret.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(secret.substr(first, secret.find_last_not_of(" \t") + 1 - first));
}

}  // namespace

Result<http::Request> StaticKey::apply(http::Request request) const {
  std::string value = text::concat(prefix, secret);
  if (!sendable(value)) {
    return std::unexpected(
        internal(text::concat("the credential for `", lower(header), "` holds a byte that cannot be sent in a header")));
  }
  set_header(request, http::Header{std::string(header), std::move(value), true});
  return request;
}

Result<http::Header> bearer_value(std::string_view token) {
  std::string value = text::concat("Bearer ", token);
  if (!sendable(value)) return std::unexpected(internal("the OAuth token holds a byte that cannot be sent in a header"));
  return http::Header{"Authorization", std::move(value), true};
}

TokenCredential::TokenCredential(std::shared_ptr<TokenSource> source, std::shared_ptr<const Clock> clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

runtime::Async<Result<Authorized>> TokenCredential::authorize(http::Request request,
                                                              std::optional<Deadline> deadline) const {
  using std::chrono::steady_clock;
  if (!deadline) co_return co_await reuse_or_fetch(std::move(request));
  const Deadline started = steady_clock::now();
  const steady_clock::duration left = *deadline > started ? *deadline - started : steady_clock::duration::zero();
  // Run out of time, the wait is cancelled where it stands: in the lock's
  // queue it leaves the queue, and a fetch it runs unwinds, releasing the
  // lock before anything reaches the cache.
  auto wait = reuse_or_fetch(std::move(request));
  std::optional<Result<Authorized>> done = co_await runtime::with_timeout(std::move(wait), left);
  if (done) co_return std::move(*done);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started);
  co_return std::unexpected(source_->timed_out(waited));
}

runtime::Async<Result<Authorized>> TokenCredential::reuse_or_fetch(http::Request request) const {
  auto guard = co_await lock_.lock();

  auto send_cached = [&]() -> Result<Authorized> {
    if (!cache_) return std::unexpected(internal("cached token cannot be empty"));
    auto header = bearer_value(cache_->token);
    if (!header) return std::unexpected(std::move(header.error()));
    set_header(request, std::move(*header));
    return Authorized{std::move(request), as_received(cache_->token)};
  };

  if (cache_ && cache_->fresh_at(clock_->monotonic_now())) co_return send_cached();

  // The call in flight holds its own reference to the source.
  const std::shared_ptr<TokenSource> source = source_;
  Result<OAuthToken> fetched = co_await source->token();

  std::optional<Error> failure;
  if (!fetched) {
    failure = std::move(fetched.error());
  } else {
    auto fresh = CachedToken::from_token(std::move(*fetched), clock_->wall_now(), *clock_);
    if (!fresh) {
      failure = internal("the token provider returned a token whose refresh_at is after its own expires_at");
    } else if (!fresh->unexpired_at(clock_->monotonic_now())) {
      failure = internal("the token provider returned a token that was already expired");
    } else if (auto header = bearer_value(fresh->token); !header) {
      failure = std::move(header.error());
    } else {
      cache_ = std::move(*fresh);
      set_header(request, std::move(*header));
      co_return Authorized{std::move(request), as_received(cache_->token)};
    }
  }

  if (cache_ && cache_->unexpired_at(clock_->monotonic_now())) {
    log::warn(log::target::oauth, "token refresh failed; serving the cached token until it expires",
              {{"error", failure->to_string()}});
    co_return send_cached();
  }
  co_return std::unexpected(std::move(*failure));
}

runtime::Async<Result<Authorized>> Credential::authorize(http::Request request,
                                                         std::optional<Deadline> deadline) const {
  if (const auto* key = std::get_if<StaticKey>(&kind_)) {
    auto applied = key->apply(std::move(request));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return Authorized{std::move(*applied), as_received(key->secret)};
  }
  co_return co_await std::get<TokenCredential>(kind_).authorize(std::move(request), deadline);
}

}  // namespace corvane::auth
