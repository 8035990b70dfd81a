#include "protocol/event_body.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>

#include "protocol/limits.h"
#include "runtime/asio_compat.h"
#include "runtime/async.h"

namespace corvane::protocol {

using gateway::Error;
using BodyChunk = std::expected<std::optional<std::string>, http::Failure>;

namespace {

// The far-future instant a limit too large for the clock waits for.
asio::steady_timer::time_point deadline_after(std::chrono::seconds limit) {
  using Clock = asio::steady_timer::clock_type;
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  if (limit >= std::chrono::duration_cast<std::chrono::seconds>(room)) {
    return now + std::chrono::hours(24 * 365 * 30);
  }
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// The timer that watches one wait, or why none could be made: a loop's first
// timer opens the descriptors the loop waits with, and the process may have
// none left.
std::expected<asio::steady_timer, http::Failure> watchdog(const runtime::Executor& ex, std::chrono::seconds limit) {
  try {
    return asio::steady_timer(ex, deadline_after(limit));
  } catch (const std::system_error& e) {
    if (!runtime::out_of_resources(e.code())) throw;
    return std::unexpected(
        http::Failure{std::string("could not watch the stream for stalls: ") + e.what(), kOutOfResourcesCode});
  }
}

runtime::Async<void> read_into(http::Response& body, std::optional<BodyChunk>& out) {
  out.emplace(co_await body.next_chunk());
}

// The next piece of the body, or nothing when the watchdog fired first. A
// piece that arrived in the same turn as the timer is kept. The timer lives
// for this wait only, on the reader's own executor: successive reads of one
// stream may come from different threads.
runtime::Async<std::optional<BodyChunk>> read_watched(http::Response& body, std::chrono::seconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto made = watchdog(ex, limit);
  if (!made) co_return BodyChunk(std::unexpected(std::move(made.error())));
  asio::steady_timer& timer = *made;
  std::optional<BodyChunk> chunk;
  auto read = read_into(body, chunk);
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(read), runtime::deferred),
          timer.async_wait(runtime::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (chunk) co_return chunk;
  if (order[0] == 1 && !timer_error) co_return std::nullopt;  // the watchdog fired
  // Cancelled from outside: let the cancellation go on unwinding the caller.
  if (error) std::rethrow_exception(error);
  throw std::system_error(std::make_error_code(std::errc::operation_canceled));
}

}  // namespace

EventBody::EventBody(http::Response body, std::string_view provider,
                     std::optional<std::uint64_t> read_timeout_secs, std::optional<std::string> sentinel)
    : body_(std::move(body)), sse_(std::move(sentinel)), provider_(provider), read_timeout_secs_(read_timeout_secs) {}
EventBody::EventBody(EventBody&&) noexcept = default;
EventBody& EventBody::operator=(EventBody&&) noexcept = default;
EventBody::~EventBody() = default;

gateway::Result<std::optional<std::string>> EventBody::failure(Error error) noexcept {
  failed_ = true;
  return std::unexpected(std::move(error));
}

runtime::Async<gateway::Result<std::optional<std::string>>> EventBody::next_data() {
  for (;;) {
    if (failed_ || sse_.done()) co_return std::nullopt;
    if (body_ended_) co_return failure(Error::StreamTruncated{std::string(provider_)});
    auto event = sse_.next_event();
    if (!event) co_return failure(Error::Decode{std::string(provider_), event.error().describe()});
    if (*event) co_return std::move(*event);
    if (sse_.done()) co_return std::nullopt;
    if (sse_.unframed_bytes() > kMaxEventBytes) {
      co_return failure(Error::Network{
          std::string(provider_),
          {kOverLimitCode,
           "a stream event grew past the limit of " + limit_text(kMaxEventBytes) + " before it ended"}});
    }

    // Bytes already received are taken at once; only a real wait is watched.
    std::optional<BodyChunk> chunk = body_.try_next_chunk();
    if (!chunk && !read_timeout_secs_) chunk.emplace(co_await body_.next_chunk());
    if (!chunk) {
      const auto limit = std::chrono::seconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(*read_timeout_secs_, INT64_MAX)));
      chunk = co_await read_watched(body_, limit);
      if (!chunk) co_return failure(Error::StreamStalled{std::string(provider_), *read_timeout_secs_});
    }
    if (!*chunk) {
      co_return failure(Error::Network{std::string(provider_), {chunk->error().code, std::move(chunk->error().message)}});
    }
    if (**chunk) {
      sse_.feed(***chunk);
      continue;
    }
    // The body has ended: deliver an event whose blank line never came.
    body_ended_ = true;
    if (auto last = sse_.finish_event()) co_return std::move(*last);
  }
}

}  // namespace corvane::protocol
