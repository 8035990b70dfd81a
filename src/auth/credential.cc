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

void warn_served_from_cache(const Error& failure) {
  log::warn(log::target::oauth, "token refresh failed; serving the cached token until it expires",
            {{"error", failure.to_string()}});
}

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

  // One call of the source.
  struct Fetch {
    Instant started;  // on the credential's monotonic clock
    // Ended by the credential: only a token it still brings counts.
    bool ended = false;
    std::optional<runtime::Task<void>> task;  // set once started, unless ended first
    // The process that started it: a child of a fork inherits the fetch but
    // not its task.
    std::uint64_t generation = runtime::process_generation();
  };

  // The calls waiting for a token and the fetch under way for them: from the
  // first call that finds no token to use until a token or that fetch's
  // failure settles it, or until no call waits any more.
  struct Round {
    // The process that started it: a child of a fork inherits the slot but
    // not the task, and starts its own.
    std::uint64_t generation = runtime::process_generation();
    std::shared_ptr<Fetch> fetch;
    std::size_t waiting = 0;
    std::vector<std::shared_ptr<runtime::Wakeup>> wakeups;
    bool done = false;
    std::optional<Result<CachedToken>> outcome;  // set once settled
  };

  std::mutex mutex;
  std::optional<CachedToken> cache;  // guarded by mutex
  std::shared_ptr<Round> round;      // guarded by mutex; null when no call waits for a token
  // Guarded by mutex: a fetch no call waits on any more (replaced, or left
  // by its last call), still running. No call joins it, but a token it
  // brings is still taken: from a source slower than the calls' own limit,
  // no token could come otherwise. At most one is kept: it is ended once
  // another fetch brings a token, or another is left behind in its place.
  std::shared_ptr<Fetch> behind;

  // Marks `fetch` ended and hands back its task to cancel, when this process
  // started it. Under mutex.
  static std::optional<runtime::Task<void>> end(Fetch& fetch) {
    fetch.ended = true;
    if (fetch.generation != runtime::process_generation()) return std::nullopt;
    return std::exchange(fetch.task, std::nullopt);
  }

  // Leaves `fetch` running behind, ending the one left there before, whose
  // task is handed back to be cancelled outside the mutex. Under mutex.
  std::optional<runtime::Task<void>> leave_behind(std::shared_ptr<Fetch> fetch) {
    std::optional<runtime::Task<void>> ended;
    if (behind && behind != fetch) ended = end(*behind);
    behind = std::move(fetch);
    return ended;
  }

  // Gives `round` a fetch begun now in place of the one it had, which is
  // left behind. Under mutex.
  std::optional<runtime::Task<void>> refetch(Round& round) {
    std::optional<runtime::Task<void>> ended;
    if (round.fetch) ended = leave_behind(std::move(round.fetch));
    round.fetch = std::make_shared<Fetch>();
    round.fetch->started = clock->monotonic_now();
    return ended;
  }

  // A call stops waiting on `left`; the last one to leave leaves its fetch
  // behind. Under mutex.
  std::optional<runtime::Task<void>> leave(Round& left, const std::shared_ptr<runtime::Wakeup>& wakeup) {
    std::erase(left.wakeups, wakeup);
    if (left.done || --left.waiting > 0) return std::nullopt;
    left.done = true;
    if (round.get() == &left) round.reset();
    return leave_behind(left.fetch);
  }

  // What `fetch`, begun for `settled`, brought. A token is cached and
  // settles the round still waiting (its own, or the one after it when the
  // fetch was left behind); every other fetch still running is ended. A
  // failure settles only the round whose fetch under way it is. The calls
  // waiting are woken. Only the first outcome of a round counts.
  void settle(const std::shared_ptr<Round>& settled, const std::shared_ptr<Fetch>& fetch,
              Result<CachedToken> outcome) {
    std::vector<std::shared_ptr<runtime::Wakeup>> waiters;
    std::vector<runtime::Task<void>> others;
    std::optional<Error> served_anyway;
    {
      const std::lock_guard hold(mutex);
      if (behind == fetch) behind.reset();
      const std::shared_ptr<Round> waiting = settled->done ? round : settled;
      if (outcome) {
        cache = *outcome;
        if (behind) {
          if (auto task = end(*behind)) others.push_back(std::move(*task));
          behind.reset();
        }
        if (waiting && waiting->fetch != fetch) {
          if (auto task = end(*waiting->fetch)) others.push_back(std::move(*task));
        }
      } else if (waiting != settled || settled->fetch != fetch) {
        return;
      } else if (cache && cache->unexpired_at(clock->monotonic_now())) {
        served_anyway = outcome.error();
      }
      if (waiting && !waiting->done) {
        waiting->done = true;
        waiting->outcome = std::move(outcome);
        if (round == waiting) round.reset();
        waiters = std::move(waiting->wakeups);
      }
    }
    if (served_anyway) warn_served_from_cache(*served_anyway);
    for (auto& task : others) task.cancel();
    for (const auto& waiter : waiters) waiter->notify();
  }
};

namespace {

using State = TokenCredential::State;
using Fetch = State::Fetch;
using Round = State::Round;

// Settles a fetch however its task ends: with its outcome when it ran to the
// end, or as failed when it was dropped unstarted (the runtime was stopping),
// cancelled or ended by an exception, so that no call waits for it forever.
// Passed to the fetch as a parameter, so that it lives in the coroutine's
// frame from the start.
class FetchEnd {
 public:
  FetchEnd(std::shared_ptr<State> state, std::shared_ptr<Round> round, std::shared_ptr<Fetch> fetch)
      : state_(std::move(state)), round_(std::move(round)), fetch_(std::move(fetch)) {}
  FetchEnd(FetchEnd&& other) noexcept = default;
  FetchEnd& operator=(FetchEnd&&) = delete;
  FetchEnd(const FetchEnd&) = delete;
  FetchEnd& operator=(const FetchEnd&) = delete;
  ~FetchEnd() {
    if (!state_) return;
    state_->settle(round_, fetch_, std::unexpected(internal("the token fetch was stopped before it finished")));
  }

  [[nodiscard]] State& state() const noexcept { return *state_; }
  void finish(Result<CachedToken> outcome) {
    std::exchange(state_, nullptr)->settle(round_, fetch_, std::move(outcome));
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Round> round_;
  std::shared_ptr<Fetch> fetch_;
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

// One fetch from the source, run as a task of its own: no call's deadline
// cuts it short, only the source's own limits and the credential ending it.
runtime::Async<void> fetch(FetchEnd end) {
  const std::shared_ptr<TokenSource> source = end.state().source;
  Result<CachedToken> outcome = checked(co_await source->token(), *end.state().clock);
  end.finish(std::move(outcome));
}

// Starts `begun` as a task, outside the mutex (a task may run at once on
// this thread); a fetch ended meanwhile is cancelled instead of kept.
void launch(const std::shared_ptr<State>& state, const std::shared_ptr<Round>& round,
            const std::shared_ptr<Fetch>& begun) {
  auto task = runtime::spawn(runtime::pick_shard(), fetch(FetchEnd(state, round, begun)));
  {
    const std::lock_guard hold(state->mutex);
    if (!begun->ended) {
      begun->task.emplace(std::move(task));
      return;
    }
  }
  task.cancel();
}

// A call's place among the calls waiting on a round. The call leaves it
// however it ends (a cancelled call's frame is destroyed while it waits),
// and the last call to leave ends the fetch.
class Waiting {
 public:
  explicit Waiting(std::shared_ptr<State> state)
      : state_(std::move(state)), wakeup_(std::make_shared<runtime::Wakeup>()) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    if (!round_) return;
    std::optional<runtime::Task<void>> ended;
    {
      const std::lock_guard hold(state_->mutex);
      ended = leave();
    }
    if (ended) ended->cancel();
  }

  [[nodiscard]] runtime::Wakeup& wakeup() const noexcept { return *wakeup_; }
  // Under the state's mutex.
  void join(std::shared_ptr<Round> round) {
    round_ = std::move(round);
    ++round_->waiting;
    round_->wakeups.push_back(wakeup_);
    joined_ = true;
  }
  // See State::leave. Under the state's mutex.
  std::optional<runtime::Task<void>> leave() {
    if (!std::exchange(joined_, false)) return std::nullopt;
    return state_->leave(*round_, wakeup_);
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Round> round_;
  std::shared_ptr<runtime::Wakeup> wakeup_;
  bool joined_ = false;
};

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
  std::optional<runtime::Task<void>> behind;
  {
    const std::lock_guard hold(state_->mutex);
    if (state_->round) task = State::end(*state_->round->fetch);
    if (state_->behind) behind = State::end(*state_->behind);
  }
  if (task) task->cancel();
  if (behind) behind->cancel();
}

runtime::Async<Result<Authorized>> TokenCredential::authorize(http::Request request,
                                                              std::optional<Deadline> deadline,
                                                              Limit limit) const {
  using std::chrono::steady_clock;
  const std::shared_ptr<State> state = state_;
  const Clock& clock = *state->clock;
  const Deadline started = steady_clock::now();

  Waiting waiting(state);
  std::shared_ptr<Round> round;
  std::shared_ptr<Fetch> begun;
  std::optional<runtime::Task<void>> replaced;
  {
    const std::lock_guard hold(state->mutex);
    const Instant now = clock.monotonic_now();
    if (state->cache && state->cache->fresh_at(now)) {
      const std::string token = state->cache->token;
      co_return send(std::move(request), token);
    }
    // A round inherited through fork has its fetch in the parent.
    if (!state->round || state->round->generation != runtime::process_generation()) {
      state->round = std::make_shared<Round>();
      state->refetch(*state->round);
      begun = state->round->fetch;
    } else if (limit > Limit::zero() &&
               std::chrono::duration_cast<Limit>(now - state->round->fetch->started) >= limit) {
      // The fetch under way has run for as long as this call may wait in
      // all: had it lost its answer, every call joining it would wait to its
      // own end. A fresh fetch replaces it, for the calls already waiting too;
      // the old one is left behind, in case it was only slow.
      // (Compared in the limit's unit: a limit of centuries overflows nanoseconds.)
      replaced = state->refetch(*state->round);
      begun = state->round->fetch;
    }
    // A round in the slot always has a call waiting: the last call to leave
    // one ends its fetch and takes it out.
    round = state->round;
    waiting.join(round);
  }
  if (replaced) replaced->cancel();
  if (begun) launch(state, round, begun);

  for (;;) {
    std::optional<steady_clock::duration> left;
    {
      const std::lock_guard hold(state->mutex);
      if (round->done) break;
      if (deadline) {
        const auto now = steady_clock::now();
        left = *deadline > now ? *deadline - now : steady_clock::duration::zero();
      }
      if (left && *left <= steady_clock::duration::zero()) {
        // Out of time: the call stops waiting; the fetch goes on only while
        // other calls still wait for it.
        std::optional<runtime::Task<void>> ended = waiting.leave();
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started);
        Error failure = state->source->timed_out(waited);
        std::optional<std::string> token;
        if (state->cache && state->cache->unexpired_at(clock.monotonic_now())) token = state->cache->token;
        if (ended) ended->cancel();
        if (!token) co_return std::unexpected(std::move(failure));
        warn_served_from_cache(failure);
        co_return send(std::move(request), *token);
      }
    }
    if (left) {
      co_await waiting.wakeup().wait_for(*left);
    } else {
      co_await waiting.wakeup().wait();
    }
  }

  std::string token;
  {
    const std::lock_guard hold(state->mutex);
    // A round is settled with an outcome while a call waits on it.
    if (!round->outcome) co_return std::unexpected(internal("the token fetch was stopped before it finished"));
    const Result<CachedToken>& outcome = *round->outcome;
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
