#include "auth/credential.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/async.h"
#include "runtime/fork_safe_mutex.h"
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

namespace {

// At most this many fetches run for one credential at once. Two let a fresh
// fetch start beside one that may have lost its answer, or is only slow, and
// bound what a credential takes: each run of the gcloud tool holds a thread
// of the small blocking pool for as long as its limit.
constexpr std::size_t kMaxFetches = 2;

// The longest a call waits for a refresh while its cached token is due but
// not expired. That token is still accepted, so the wait buys only a fresher
// one: the call keeps most of its time (a tenth of its limit at most) for
// the provider's own answer, and a second is enough for a source that is
// alive to answer most refreshes. A call without a limit waits the second.
constexpr std::chrono::milliseconds kStaleWait{1000};

std::chrono::milliseconds stale_wait(std::chrono::milliseconds limit) {
  return limit > std::chrono::milliseconds::zero() ? std::min(kStaleWait, limit / 10) : kStaleWait;
}

}  // namespace

struct TokenCredential::State {
  std::shared_ptr<TokenSource> source;
  std::shared_ptr<const Clock> clock;

  // One call of the source.
  struct Fetch {
    Instant started;  // on the credential's monotonic clock
    // Ended by the credential: a token it still brings does not count.
    bool ended = false;
    // Every call that waited on it gave up on it, out of time or cancelled.
    bool given_up = false;
    std::optional<runtime::Task<void>> task;  // set once started, unless ended first
    // The process that started it: a child of a fork inherits the fetch but
    // not its task.
    std::uint64_t generation = runtime::process_generation();
  };

  // The calls waiting for a token: from the first call that finds no token
  // to use until a token, or the failure of the fetch they wait on, settles
  // them, or until no call waits any more.
  struct Round {
    // The process that started it: a child of a fork inherits the slot but
    // not the calls.
    std::uint64_t generation = runtime::process_generation();
    std::shared_ptr<Fetch> fetch;  // the youngest in flight
    std::size_t waiting = 0;
    std::vector<std::shared_ptr<runtime::Wakeup>> wakeups;
    bool done = false;
    std::optional<Result<CachedToken>> outcome;  // set once settled
  };

  runtime::ForkSafeMutex mutex;
  std::optional<CachedToken> cache;  // guarded by mutex
  std::shared_ptr<Round> round;      // guarded by mutex; null when no call waits for a token
  // Guarded by mutex: the fetches in flight, oldest first, kMaxFetches at most.
  std::vector<std::shared_ptr<Fetch>> running;

  // Marks `fetch` ended and hands back its task to cancel, when this process
  // started it. Under mutex.
  static std::optional<runtime::Task<void>> end(Fetch& fetch) {
    fetch.ended = true;
    if (fetch.generation != runtime::process_generation()) return std::nullopt;
    return std::exchange(fetch.task, std::nullopt);
  }

  // Ends every fetch in flight; their tasks are handed back to be cancelled
  // outside the mutex. Under mutex.
  std::vector<runtime::Task<void>> end_running() {
    std::vector<runtime::Task<void>> tasks;
    for (const auto& fetch : running) {
      if (auto task = end(*fetch)) tasks.push_back(std::move(*task));
    }
    running.clear();
    return tasks;
  }

  // Forgets what a child of a fork inherited of its parent's calls and
  // fetches: their tasks run in the parent only. Under mutex.
  void forget_parents() {
    const std::uint64_t generation = runtime::process_generation();
    std::erase_if(running,
                  [&](const std::shared_ptr<Fetch>& fetch) { return fetch->generation != generation; });
    if (round && round->generation != generation) round.reset();
  }

  // The fetch a call that finds the token due waits on: the youngest in
  // flight, or a fresh one when there is none, or when the youngest has run
  // for the call's whole `limit` (zero: none) or was given up on, and there
  // is room for another. The round of calls waiting is opened, or moved onto
  // the fresh fetch. Gives the fetch to start, if any. Under mutex.
  std::shared_ptr<Fetch> join(Limit limit) {
    const Instant now = clock->monotonic_now();
    if (!round) round = std::make_shared<Round>();
    const std::shared_ptr<Fetch> youngest = running.empty() ? nullptr : running.back();
    // Compared in the limit's unit: a limit of centuries overflows nanoseconds.
    const bool stale =
        youngest &&
        (youngest->given_up ||
         (limit > Limit::zero() && std::chrono::duration_cast<Limit>(now - youngest->started) >= limit));
    if (youngest && (!stale || running.size() >= kMaxFetches)) {
      youngest->given_up = false;
      round->fetch = youngest;
      return nullptr;
    }
    auto begun = std::make_shared<Fetch>();
    begun->started = now;
    running.push_back(begun);
    round->fetch = begun;
    return begun;
  }

  // A call stops waiting on `left`; the last one to leave closes it, its
  // fetch given up on when that call `gave_up`. Under mutex.
  void leave(Round& left, const std::shared_ptr<runtime::Wakeup>& wakeup, bool gave_up) {
    std::erase(left.wakeups, wakeup);
    if (left.done || --left.waiting > 0) return;
    left.done = true;
    if (round.get() == &left) round.reset();
    if (gave_up) left.fetch->given_up = true;
  }

  // What `fetch` brought. A token is cached and settles the calls waiting,
  // and the other fetches in flight are ended. A failure settles them only
  // when they wait on that fetch. The calls settled are woken.
  void settle(const std::shared_ptr<Fetch>& fetch, Result<CachedToken> outcome) {
    std::vector<std::shared_ptr<runtime::Wakeup>> waiters;
    std::vector<runtime::Task<void>> others;
    std::optional<Error> served_anyway;
    {
      const std::lock_guard hold(mutex);
      std::erase(running, fetch);
      if (outcome) {
        if (fetch->ended) return;
        cache = *outcome;
        others = end_running();
      } else if (!round || round->fetch != fetch) {
        return;
      } else if (cache && cache->unexpired_at(clock->monotonic_now())) {
        served_anyway = outcome.error();
      }
      if (round) {
        round->done = true;
        round->outcome = std::move(outcome);
        waiters = std::move(round->wakeups);
        round.reset();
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
  FetchEnd(std::shared_ptr<State> state, std::shared_ptr<Fetch> fetch)
      : state_(std::move(state)), fetch_(std::move(fetch)) {}
  FetchEnd(FetchEnd&& other) noexcept = default;
  FetchEnd& operator=(FetchEnd&&) = delete;
  FetchEnd(const FetchEnd&) = delete;
  FetchEnd& operator=(const FetchEnd&) = delete;
  ~FetchEnd() {
    if (!state_) return;
    state_->settle(fetch_, std::unexpected(internal("the token fetch was stopped before it finished")));
  }

  [[nodiscard]] State& state() const noexcept { return *state_; }
  void finish(Result<CachedToken> outcome) {
    std::exchange(state_, nullptr)->settle(fetch_, std::move(outcome));
  }

 private:
  std::shared_ptr<State> state_;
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
void launch(const std::shared_ptr<State>& state, const std::shared_ptr<Fetch>& begun) {
  auto task = runtime::spawn(runtime::pick_shard(), fetch(FetchEnd(state, begun)));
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
// however it ends: a cancelled call's frame is destroyed while it waits, and
// gives up on the fetch.
class Waiting {
 public:
  explicit Waiting(std::shared_ptr<State> state)
      : state_(std::move(state)), wakeup_(std::make_shared<runtime::Wakeup>()) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    if (!round_) return;
    const std::lock_guard hold(state_->mutex);
    leave(true);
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
  void leave(bool gave_up) {
    if (std::exchange(joined_, false)) state_->leave(*round_, wakeup_, gave_up);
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
  // No one is left to use what the fetches in flight would bring: they are
  // stopped (a tool they run is killed) rather than left to run out their limit.
  std::vector<runtime::Task<void>> tasks;
  {
    const std::lock_guard hold(state_->mutex);
    tasks = state_->end_running();
  }
  for (auto& task : tasks) task.cancel();
}

runtime::Async<Result<Authorized>> TokenCredential::authorize(http::Request request,
                                                              std::optional<Deadline> deadline,
                                                              Limit limit) const {
  using std::chrono::steady_clock;
  const std::shared_ptr<State> state = state_;
  const Clock& clock = *state->clock;
  const Deadline started = steady_clock::now();
  // While the cached token has not expired, the call waits for a fresh one
  // only until then.
  const Deadline stale_until = started + stale_wait(limit);

  Waiting waiting(state);
  std::shared_ptr<Round> round;
  std::shared_ptr<Fetch> begun;
  {
    const std::lock_guard hold(state->mutex);
    if (state->cache && state->cache->fresh_at(clock.monotonic_now())) {
      const std::string token = state->cache->token;
      co_return send(std::move(request), token);
    }
    state->forget_parents();
    begun = state->join(limit);
    round = state->round;
    waiting.join(round);
  }
  if (begun) launch(state, begun);

  for (;;) {
    std::optional<steady_clock::duration> left;
    std::optional<Error> failure;
    std::optional<std::string> cached;
    {
      const std::lock_guard hold(state->mutex);
      if (round->done) break;
      const auto now = steady_clock::now();
      if (state->cache && state->cache->unexpired_at(clock.monotonic_now())) cached = state->cache->token;
      std::optional<Deadline> until = deadline;
      if (cached && (!until || stale_until < *until)) until = stale_until;
      if (until && now >= *until) {
        // The call stops waiting; the fetch goes on for the calls after it.
        // Only a call out of its own time gives up on the fetch.
        waiting.leave(deadline && now >= *deadline);
        failure =
            state->source->timed_out(std::chrono::duration_cast<std::chrono::milliseconds>(now - started));
      } else if (until) {
        left = *until - now;
      }
    }
    if (failure) {
      if (!cached) co_return std::unexpected(std::move(*failure));
      warn_served_from_cache(*failure);
      co_return send(std::move(request), *cached);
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
