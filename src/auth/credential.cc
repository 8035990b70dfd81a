#include "auth/credential.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/async.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "runtime/wakeup.h"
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

struct TokenCredential::State {
  std::shared_ptr<TokenSource> source;
  std::shared_ptr<const Clock> clock;

  // The fetch under way, and the calls waiting for it.
  struct Flight {
    // The process that started it: a child of a fork inherits the slot but
    // not the task, and starts its own.
    std::uint64_t generation = runtime::process_generation();
    bool done = false;
    std::optional<Result<CachedToken>> outcome;  // set once done
    std::vector<std::shared_ptr<runtime::Wakeup>> waiters;
    std::optional<runtime::Task<void>> task;  // set once started
  };

  std::mutex mutex;
  std::optional<CachedToken> cache;  // guarded by mutex
  std::shared_ptr<Flight> flight;    // guarded by mutex; null when no fetch is under way

  // Records how `flight` ended, writes a token it got into the cache, frees
  // the slot and wakes the calls waiting. Only the first outcome counts.
  void settle(const std::shared_ptr<Flight>& ended, Result<CachedToken> outcome) {
    std::vector<std::shared_ptr<runtime::Wakeup>> waiters;
    {
      const std::lock_guard hold(mutex);
      if (ended->done) return;
      ended->done = true;
      if (outcome) cache = *outcome;
      ended->outcome = std::move(outcome);
      if (flight == ended) flight.reset();
      waiters = std::move(ended->waiters);
    }
    for (const auto& waiter : waiters) waiter->notify();
  }
};

namespace {

using State = TokenCredential::State;
using Flight = State::Flight;

// Settles a fetch however its task ends: with its outcome when it ran to the
// end, or as failed when it was dropped unstarted (the runtime was stopping),
// cancelled or ended by an exception, so that no call waits for it forever.
// Passed to the fetch as a parameter, so that it lives in the coroutine's
// frame from the start.
class FlightEnd {
 public:
  FlightEnd(std::shared_ptr<State> state, std::shared_ptr<Flight> flight)
      : state_(std::move(state)), flight_(std::move(flight)) {}
  FlightEnd(FlightEnd&& other) noexcept = default;
  FlightEnd& operator=(FlightEnd&&) = delete;
  FlightEnd(const FlightEnd&) = delete;
  FlightEnd& operator=(const FlightEnd&) = delete;
  ~FlightEnd() {
    if (!state_) return;
    state_->settle(flight_, std::unexpected(internal("the token fetch was stopped before it finished")));
  }

  [[nodiscard]] State& state() const noexcept { return *state_; }
  void finish(Result<CachedToken> outcome) {
    std::exchange(state_, nullptr)->settle(flight_, std::move(outcome));
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Flight> flight_;
};

// The token as the cache keeps it, or why the source's answer is refused.
Result<CachedToken> checked(Result<OAuthToken> fetched, const Clock& clock) {
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto fresh = CachedToken::from_token(std::move(*fetched), clock.wall_now(), clock);
  if (!fresh) {
    return std::unexpected(
        internal("the token provider returned a token whose refresh_at is after its own expires_at"));
  }
  if (!fresh->unexpired_at(clock.monotonic_now())) {
    return std::unexpected(internal("the token provider returned a token that was already expired"));
  }
  if (auto header = bearer_value(fresh->token); !header) return std::unexpected(std::move(header.error()));
  return std::move(*fresh);
}

void warn_served_from_cache(const Error& failure) {
  log::warn(log::target::oauth, "token refresh failed; serving the cached token until it expires",
            {{"error", failure.to_string()}});
}

// One fetch from the source, run as a task of its own: no call's deadline
// cuts it short, only the source's own limits.
runtime::Async<void> fetch(FlightEnd end) {
  State& state = end.state();
  const std::shared_ptr<TokenSource> source = state.source;
  Result<CachedToken> outcome = checked(co_await source->token(), *state.clock);
  if (!outcome) {
    bool cached = false;
    {
      const std::lock_guard hold(state.mutex);
      cached = state.cache && state.cache->unexpired_at(state.clock->monotonic_now());
    }
    if (cached) warn_served_from_cache(outcome.error());
  }
  end.finish(std::move(outcome));
}

Result<Authorized> send(http::Request request, const std::string& token) {
  auto header = bearer_value(token);
  if (!header) return std::unexpected(std::move(header.error()));
  set_header(request, std::move(*header));
  return Authorized{std::move(request), as_received(token)};
}

}  // namespace

TokenCredential::TokenCredential(std::shared_ptr<TokenSource> source, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->source = std::move(source);
  state_->clock = std::move(clock);
}

TokenCredential::~TokenCredential() {
  // No one is left to use what the fetch under way would bring: it is
  // stopped (a tool it runs is killed) rather than left to run out its limit.
  std::optional<runtime::Task<void>> task;
  {
    const std::lock_guard hold(state_->mutex);
    if (state_->flight && state_->flight->generation == runtime::process_generation()) {
      task = std::move(state_->flight->task);
    }
  }
  if (task) task->cancel();
}

runtime::Async<Result<Authorized>> TokenCredential::authorize(http::Request request,
                                                              std::optional<Deadline> deadline,
                                                              Limit /*limit*/) const {
  using std::chrono::steady_clock;
  const std::shared_ptr<State> state = state_;
  const Clock& clock = *state->clock;
  const Deadline started = steady_clock::now();

  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    const std::lock_guard hold(state->mutex);
    if (state->cache && state->cache->fresh_at(clock.monotonic_now())) {
      const std::string token = state->cache->token;
      co_return send(std::move(request), token);
    }
    if (!state->flight || state->flight->generation != runtime::process_generation()) {
      state->flight = std::make_shared<Flight>();
      start = true;
    }
    flight = state->flight;
  }
  // Started outside the mutex: a task may run at once on this thread. It
  // holds the state, and settles the flight however it ends.
  if (start) {
    auto task = runtime::spawn(runtime::pick_shard(), fetch(FlightEnd(state, flight)));
    const std::lock_guard hold(state->mutex);
    flight->task.emplace(std::move(task));
  }

  const auto wakeup = std::make_shared<runtime::Wakeup>();
  bool listed = false;
  for (;;) {
    std::optional<steady_clock::duration> left;
    {
      const std::lock_guard hold(state->mutex);
      if (flight->done) break;
      if (deadline) {
        const auto now = steady_clock::now();
        left = *deadline > now ? *deadline - now : steady_clock::duration::zero();
      }
      if (left && *left <= steady_clock::duration::zero()) {
        // Out of time: the fetch goes on without this call.
        std::erase(flight->waiters, wakeup);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started);
        Error failure = state->source->timed_out(waited);
        if (!state->cache || !state->cache->unexpired_at(clock.monotonic_now())) {
          co_return std::unexpected(std::move(failure));
        }
        const std::string token = state->cache->token;
        warn_served_from_cache(failure);
        co_return send(std::move(request), token);
      }
      if (!listed) {
        flight->waiters.push_back(wakeup);
        listed = true;
      }
    }
    if (left) {
      co_await wakeup->wait_for(*left);
    } else {
      co_await wakeup->wait();
    }
  }

  std::string token;
  {
    const std::lock_guard hold(state->mutex);
    const Result<CachedToken>& outcome = *flight->outcome;
    if (outcome) {
      token = outcome->token;
    } else if (state->cache && state->cache->unexpired_at(clock.monotonic_now())) {
      token = state->cache->token;
    } else {
      co_return std::unexpected(outcome.error());
    }
  }
  co_return send(std::move(request), token);
}

runtime::Async<Result<Authorized>> Credential::authorize(http::Request request,
                                                         std::optional<Deadline> deadline, Limit limit) const {
  if (const auto* key = std::get_if<StaticKey>(&kind_)) {
    auto applied = key->apply(std::move(request));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return Authorized{std::move(*applied), as_received(key->secret)};
  }
  co_return co_await std::get<TokenCredential>(kind_).authorize(std::move(request), deadline, limit);
}

}  // namespace corvane::auth
