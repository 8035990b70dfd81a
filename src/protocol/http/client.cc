#include "protocol/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include <asio/dispatch.hpp>

#include "protocol/http/pool.h"
#include "protocol/http/settings.h"
#include "protocol/http/share.h"
#include "protocol/http/transfer.h"
#include "protocol/limits.h"
#include "runtime/async.h"
#include "runtime/detail/completion.h"
#include "runtime/runtime.h"

namespace corvane::http {
namespace detail {
namespace {

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && equals_ignoring_case(url.substr(0, scheme.size()), scheme);
}

// Whether the URL is written with the scheme http or https (in any case).
// Anything else, a URL without a scheme above all, is refused: libcurl would
// guess plain HTTP for it and send the credentials in the clear.
bool has_http_scheme(std::string_view url) { return has_scheme(url, "http://") || has_scheme(url, "https://"); }

// An endpoint as "scheme://host:port", lower-cased, the scheme's port filled
// in (a URL without a scheme, as a proxy may be written, is http).
std::string endpoint_key(std::string_view url) {
  std::string_view scheme = "http";
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
    scheme = url.substr(0, sep);
    url.remove_prefix(sep + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string key = std::string(scheme) + "://" + std::string(url);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t colon = key.rfind(':');
  const size_t bracket = key.rfind(']');  // an IPv6 address holds colons of its own
  if (colon < scheme.size() + 3 || (bracket != std::string::npos && colon < bracket)) {
    key += equals_ignoring_case(scheme, "https") ? ":443" : ":80";
  }
  return key;
}

// The host a request goes to, as the client's pool keys its connections: its
// scheme, host and port, and the proxy it goes through. Calls to one host
// through a proxy and straight to it are told apart, and so are hosts behind
// one proxy: libcurl tunnels to each of them on connections of its own.
std::string host_key(std::string_view url, std::string_view proxy) {
  std::string key = endpoint_key(url);
  if (!proxy.empty()) key.append(" through ").append(endpoint_key(proxy));
  return key;
}

}  // namespace
}  // namespace detail

using detail::ChunkResult;
using detail::HeadResult;
using detail::Transfer;
using runtime::detail::Completion;

Client::Client(ClientOptions options, ProxyConfig proxies, std::string ca_file, std::unique_ptr<detail::Pool> pool)
    : options_(options), proxies_(std::move(proxies)), ca_file_(std::move(ca_file)), pool_(std::move(pool)) {}

Client::~Client() = default;

std::expected<std::shared_ptr<Client>, Failure> Client::create(ClientOptions options) {
  auto proxies = ProxyConfig::from_environment();
  if (!proxies) return std::unexpected(Failure{std::move(proxies.error()), CURLE_URL_MALFORMAT});
  return create(options, std::move(*proxies));
}

std::expected<std::shared_ptr<Client>, Failure> Client::create(ClientOptions options, ProxyConfig proxies) {
  return create(options, std::move(proxies), {});
}

// libcurl's process-wide start, made once. Under a process lock rather than
// as a function's static: a fork made while it runs waits for it, where it
// would leave the child a start that never ends.
static CURLcode start_libcurl() {
  static constinit std::atomic<bool> started{false};
  static constinit CURLcode code = CURLE_OK;  // guarded by the lock until started
  if (started.load(std::memory_order_acquire)) return code;
  const std::lock_guard lock(runtime::process_lock(runtime::ProcessLock::kHttpLibrary));
  if (!started.load(std::memory_order_relaxed)) {
    code = curl_global_init(CURL_GLOBAL_DEFAULT);
    // The TLS library registers its own clean-up at exit as it starts; the
    // runtime's threads must be stopped before it runs.
    runtime::stop_at_exit();
    started.store(true, std::memory_order_release);
  }
  return code;
}

std::expected<std::shared_ptr<Client>, Failure> Client::create(ClientOptions options, ProxyConfig proxies,
                                                               std::string ca_file) {
  const CURLcode init = start_libcurl();
  if (init != CURLE_OK) return std::unexpected(Failure{curl_easy_strerror(init), init});
  auto share = detail::Share::create();
  if (!share) return std::unexpected(share.error());
  return std::shared_ptr<Client>(
      new Client(options, std::move(proxies), std::move(ca_file), std::make_unique<detail::Pool>(std::move(*share))));
}

namespace detail {
namespace {

// The waits are built outside the coroutines that await them: GCC 12 destroys
// a lambda's captures twice when the lambda is a temporary in a co_await
// expression.

runtime::Async<HeadResult> wait_for_head(std::shared_ptr<Transfer> transfer) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, HeadResult)>(
      [transfer = std::move(transfer)](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = transfer->executor();
        Completion<HeadResult> waiter(std::move(handler), ex);
        asio::dispatch(
            ex, [transfer, waiter = std::move(waiter)]() mutable { transfer->start(std::move(waiter)); });
        if (slot.is_connected()) {
          slot.assign([transfer, ex](asio::cancellation_type) {
            asio::dispatch(ex, [transfer] { transfer->abandon(); });
          });
        }
      },
      asio::use_awaitable);
}

// Waits in the transfer's inbox from the reader's own thread; the shard
// resumes the reader on the reader's executor.
runtime::Async<ChunkResult> wait_for_chunk(std::shared_ptr<Transfer> transfer) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, ChunkResult)>(
      [transfer = std::move(transfer)](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Only the wait ends: bytes arriving later stay for the next call.
          // Emitted on the reader's thread, like the wait itself.
          slot.assign([transfer](asio::cancellation_type) {
            Completion<ChunkResult> waiter;
            {
              std::lock_guard lock(transfer->inbox);
              waiter = std::move(transfer->chunk_waiter);
            }
            if (waiter) waiter.post_aborted();
          });
        }
        transfer->wait_chunk(Completion<ChunkResult>(std::move(handler), transfer->executor()));
      },
      asio::use_awaitable);
}

}  // namespace
}  // namespace detail

Failure inherited_failure() {
  return Failure{"the connection was opened by the parent process before fork; the child does not use it",
                 CURLE_FAILED_INIT};
}

runtime::Async<std::expected<Response, Failure>> Client::send(Request request) const {
  if (!detail::has_http_scheme(request.url)) {
    co_return std::unexpected(
        Failure{"the URL does not start with http:// or https://; nothing was sent", CURLE_UNSUPPORTED_PROTOCOL});
  }
  static const std::string kNoProxy;
  const std::string& proxy = request.direct ? kNoProxy : proxies_.for_url(request.url);
  std::string host = detail::host_key(request.url, proxy);
  auto multi = pool_->for_host(host);
  if (!multi) co_return std::unexpected(multi.error());
  detail::PendingTransfer pending(std::make_shared<Transfer>(std::move(*multi), std::move(host),
                                                             std::move(request.body), options_.timeout));
  if (request.started) pending.get()->counted_from = std::min(*request.started, pending.get()->sent);
  if (auto configured = detail::configure(*pending.get(), request, proxy, proxies_, ca_file_); !configured) {
    co_return std::unexpected(configured.error());
  }
  HeadResult head = co_await detail::wait_for_head(pending.get());
  if (!head) co_return std::unexpected(head.error());
  co_return Response(pending.take());
}

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    detail::release(std::move(transfer_));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
Response::~Response() { detail::release(std::move(transfer_)); }

std::uint16_t Response::status() const noexcept { return transfer_->status; }

const std::vector<Header>& Response::headers() const noexcept { return transfer_->headers; }

std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
  for (const Header& header : transfer_->headers) {
    if (detail::equals_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<std::expected<std::optional<std::string>, Failure>> Response::try_next_chunk() {
  if (transfer_->inherited()) return std::unexpected(inherited_failure());
  std::lock_guard lock(transfer_->inbox);
  return transfer_->ready();
}

runtime::Async<std::expected<std::optional<std::string>, Failure>> Response::next_chunk() {
  if (auto now = try_next_chunk()) co_return std::move(*now);
  co_return co_await detail::wait_for_chunk(transfer_);
}

namespace detail {
namespace {

// The value of a Content-Length header over `limit`, or nothing (within it,
// or not a length at all, which libcurl itself refuses).
std::optional<std::string_view> declared_over(std::optional<std::string_view> content_length,
                                              std::size_t limit) {
  if (!content_length) return std::nullopt;
  const auto value = parse_length(*content_length);
  if (value && *value > limit) return content_length;
  return std::nullopt;
}

}  // namespace
}  // namespace detail

runtime::Async<std::expected<std::string, Failure>> Response::read_to_end(
    bool (*whole_as_it_stands)(std::string_view body)) {
  constexpr std::size_t kLimit = protocol::kMaxReplyBodyBytes;
  if (auto declared = detail::declared_over(header("content-length"), kLimit)) {
    co_return std::unexpected(Failure{"the reply declares a body of " + std::string(*declared) +
                                          " bytes, over the limit of " + protocol::limit_text(kLimit) +
                                          " for a whole reply",
                                      protocol::kOverLimitCode});
  }
  // A declared length settles alone whether the body came whole (a whole
  // one never fails here: see Transfer::finish); what came of a body longer
  // than that is cut short, whatever its form.
  const bool length_declared = transfer_->declared_length().has_value();
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) {
      const bool cut = detail::ended_by_connection(static_cast<CURLcode>(chunk.error().code));
      if (cut && whole_as_it_stands != nullptr && !length_declared && !body.empty() &&
          whole_as_it_stands(body)) {
        co_return body;
      }
      co_return std::unexpected(chunk.error());
    }
    if (!*chunk) co_return body;
    if ((*chunk)->size() > kLimit - body.size()) {
      co_return std::unexpected(Failure{
          "the reply body grew past the limit of " + protocol::limit_text(kLimit) + " for a whole reply",
          protocol::kOverLimitCode});
    }
    if (body.empty()) {
      body = std::move(**chunk);
    } else {
      body += **chunk;
    }
  }
}

Client::UserInfo Client::user_info(std::string_view url) const {
  return {url_user_info(url), proxy_user_info(proxies_.for_url(url))};
}

}  // namespace corvane::http
