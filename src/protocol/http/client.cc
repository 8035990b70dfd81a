#include "protocol/http/client.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/async.h"
#include "runtime/detail/completion.h"

namespace corvane::http {
namespace detail {
namespace {

using runtime::detail::Completion;
using IoExecutor = asio::io_context::executor_type;
using HeadResult = std::expected<void, Failure>;
using ChunkResult = std::expected<std::optional<std::string>, Failure>;

constexpr char kProtocols[] = "http,https";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header that would let its text start a new header line, or end the head.
bool header_is_valid(const Header& header) {
  auto is_token_char = [](char c) { return c > ' ' && c < 127 && c != ':'; };
  if (header.name.empty() || !std::ranges::all_of(header.name, is_token_char)) return false;
  return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

class Multi;

// One exchange, from its send to the end of its body. It is configured on the
// sender's thread; once handed to its multi, everything in it is touched only
// on that multi's shard, except the head (status and headers), which is fixed
// before the sender resumes and only read afterwards.
class Transfer {
 public:
  Transfer(std::shared_ptr<Multi> owner, std::string request_body)
      : multi(std::move(owner)), easy(curl_easy_init()), body(std::move(request_body)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // Removed from its multi by then (see abandon and finish).
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  IoExecutor executor() const;

  std::shared_ptr<Multi> multi;
  CURL* easy;
  curl_slist* header_list = nullptr;
  std::string body;  // the request body, which libcurl reads in place
  char error[CURL_ERROR_SIZE] = {};

  bool in_multi = false;
  bool abandoned = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  bool head_done = false;
  std::uint16_t status = 0;
  std::vector<Header> headers;

  // Body bytes received and not yet taken. Unbounded: pausing the transfer
  // instead has a history of stalls on HTTP/2, and streamed replies are small.
  std::string pending;

  Completion<HeadResult> head_waiter;
  Completion<ChunkResult> chunk_waiter;

  [[nodiscard]] Failure failure() const {
    return Failure{redact_urls(error[0] != '\0' ? std::string_view(error) : curl_easy_strerror(result))};
  }

  // What a reader gets when nothing is pending: the end, or the failure.
  [[nodiscard]] ChunkResult end() const {
    if (result != CURLE_OK) return std::unexpected(failure());
    return std::nullopt;
  }

  std::string take_pending() { return std::exchange(pending, {}); }

  void start(Completion<HeadResult> waiter);
  void wait_chunk(Completion<ChunkResult> waiter);
  void finish(CURLcode code);
  void abandon();

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
};

// One libcurl multi handle (a connection pool) driven by one shard's event
// loop. libcurl owns the sockets: we only wait on them, and give each back
// (release) before forgetting it, so that pooled connections stay open.
class Multi {
 public:
  explicit Multi(asio::io_context& io) : io_(io), multi_(curl_multi_init()), timer_(io) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  ~Multi() {
    curl_multi_cleanup(multi_);
    timer_.cancel();
    for (auto& [socket, watch] : watches_) forget(*watch);
  }

  IoExecutor executor() const { return io_.get_executor(); }
  CURLM* handle() const { return multi_; }

  // Drives libcurl after a change it asked to hear of. Never called from
  // inside libcurl.
  void act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    collect_finished();
  }

 private:
  struct Watch {
    explicit Watch(asio::io_context& io) : descriptor(io) {}
    asio::posix::basic_stream_descriptor<IoExecutor> descriptor;
    curl_socket_t socket = CURL_SOCKET_BAD;
    int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    static_cast<Multi*>(self)->watch(socket, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Multi*>(self)->schedule(timeout_ms);
    return 0;
  }

  void schedule(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    if (timeout_ms == 0) {
      // "As soon as possible": a queued call costs no timer system calls.
      timer_.cancel();
      asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) act(CURL_SOCKET_TIMEOUT, 0);
      });
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](asio::error_code ec) {
      if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void watch(curl_socket_t socket, int what) {
    auto found = watches_.find(socket);
    if (what == CURL_POLL_REMOVE) {
      if (found != watches_.end()) {
        forget(*found->second);
        watches_.erase(found);
      }
      return;
    }
    std::shared_ptr<Watch> watch;
    if (found != watches_.end()) {
      watch = found->second;
    } else {
      watch = std::make_shared<Watch>(io_);
      watch->socket = socket;
      asio::error_code ec;
      watch->descriptor.assign(socket, ec);
      if (ec) return;  // cannot be waited on: libcurl's own timeout ends the transfer
      watches_.emplace(socket, watch);
    }
    const bool newly_reading = (what & CURL_POLL_IN) && !(watch->wanted & CURL_POLL_IN) && watch->wanted != 0;
    watch->wanted = what;
    arm(watch);
    // Readiness is reported on edges: bytes that arrived while libcurl was not
    // reading this socket raise no new event, so look for them once.
    if (newly_reading) {
      pollfd probe{socket, POLLIN, 0};
      if (::poll(&probe, 1, 0) > 0) {
        asio::post(io_, [this, watch] {
          if (!watch->gone) act(watch->socket, CURL_CSELECT_IN);
        });
      }
    }
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, watch](asio::error_code ec) { ready(watch, ec, CURL_POLL_IN); });
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [this, watch](asio::error_code ec) { ready(watch, ec, CURL_POLL_OUT); });
    }
  }

  void ready(const std::shared_ptr<Watch>& watch, asio::error_code ec, int direction) {
    (direction == CURL_POLL_IN ? watch->reading : watch->writing) = false;
    if (watch->gone) return;  // also the case once this multi is gone
    if (ec && ec != asio::error::operation_aborted) {
      act(watch->socket, CURL_CSELECT_ERR);
    } else if (!ec && (watch->wanted & direction)) {
      act(watch->socket, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    }
    if (!watch->gone) arm(watch);
  }

  // Stops waiting on a socket and hands it back to libcurl, which closes it
  // or keeps it in its pool.
  static void forget(Watch& watch) {
    watch.gone = true;
    asio::error_code ignored;
    watch.descriptor.cancel(ignored);
    watch.descriptor.release();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      const CURLcode code = message->data.result;
      if (transfer) transfer->finish(code);
    }
  }

  asio::io_context& io_;
  CURLM* multi_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                             IoExecutor>
      timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // lets queued calls see a destroyed multi
};

IoExecutor Transfer::executor() const { return multi->executor(); }

void Transfer::start(Completion<HeadResult> waiter) {
  if (abandoned) {
    waiter.post_aborted();
    return;
  }
  head_waiter = std::move(waiter);
  if (CURLMcode code = curl_multi_add_handle(multi->handle(), easy); code != CURLM_OK) {
    head_waiter.post({}, std::unexpected(Failure{curl_multi_strerror(code)}));
    return;
  }
  in_multi = true;
}

void Transfer::wait_chunk(Completion<ChunkResult> waiter) {
  if (!pending.empty()) {
    waiter.post({}, take_pending());
  } else if (finished) {
    waiter.post({}, end());
  } else if (abandoned) {
    waiter.post_aborted();
  } else {
    chunk_waiter = std::move(waiter);
  }
}

void Transfer::finish(CURLcode code) {
  finished = true;
  result = code;
  curl_multi_remove_handle(multi->handle(), easy);
  in_multi = false;
  if (head_waiter) {
    if (code == CURLE_OK) {
      error[0] = '\0';
      std::snprintf(error, sizeof error, "the server sent no response head");
      result = CURLE_WEIRD_SERVER_REPLY;
    }
    head_waiter.post({}, std::unexpected(failure()));
  }
  if (chunk_waiter) chunk_waiter.post({}, end());
}

void Transfer::abandon() {
  abandoned = true;
  if (in_multi) {
    curl_multi_remove_handle(multi->handle(), easy);
    in_multi = false;
  }
  if (head_waiter) head_waiter.post_aborted();
  if (chunk_waiter) chunk_waiter.post_aborted();
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* user) {
  auto& self = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (self.head_done) return total;  // trailers
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    self.headers.clear();  // a new head: an interim (1xx) one came before
    return total;
  }
  std::string_view text = trim(line);
  if (text.empty()) {
    long status = 0;
    curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      self.status = static_cast<std::uint16_t>(status);
      self.head_done = true;
      if (self.head_waiter) self.head_waiter.post({}, {});
    }
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !self.headers.empty()) {
    self.headers.back().value.append(" ").append(text);  // an obsolete folded line
    return total;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return total;
  self.headers.push_back(
      Header{std::string(text.substr(0, colon)), std::string(trim(text.substr(colon + 1)))});
  return total;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* user) {
  auto& self = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  self.pending.append(data, total);
  if (self.chunk_waiter) self.chunk_waiter.post({}, self.take_pending());
  return total;
}

// A client's multi handles, one per shard, made when a shard first sends.
class Pool {
 public:
  Pool() : multis_(runtime::shard_count()) {}

  std::shared_ptr<Multi> for_shard(std::size_t shard) {
    std::lock_guard lock(mutex_);
    auto& multi = multis_[shard];
    if (!multi) {
      auto executor = runtime::shard_executor(shard);
      auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
      // Destroyed on its own shard, whichever thread lets go of it last.
      multi = std::shared_ptr<Multi>(
          new Multi(io), [ex = io.get_executor()](Multi* m) { asio::post(ex, [m] { delete m; }); });
    }
    return multi;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Multi>> multis_;
};

namespace {

// Lets go of a transfer: taken out of its multi on its shard (closing the
// connection when the body was not read to its end), then freed.
void release(std::shared_ptr<Transfer> transfer) {
  if (!transfer) return;
  auto ex = transfer->executor();
  asio::dispatch(ex, [transfer = std::move(transfer)] { transfer->abandon(); });
}

// Owns a transfer until its response takes it; lets go of it on any other
// way out, cancellation included.
class PendingTransfer {
 public:
  explicit PendingTransfer(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  PendingTransfer(const PendingTransfer&) = delete;
  PendingTransfer& operator=(const PendingTransfer&) = delete;
  ~PendingTransfer() { release(std::move(transfer_)); }
  [[nodiscard]] const std::shared_ptr<Transfer>& get() const { return transfer_; }
  std::shared_ptr<Transfer> take() { return std::move(transfer_); }

 private:
  std::shared_ptr<Transfer> transfer_;
};

std::expected<void, Failure> configure(Transfer& t, const Request& request, const ClientOptions& options,
                                       const ProxyConfig& proxies) {
  if (!t.easy) return std::unexpected(Failure{"libcurl could not create a transfer"});
  bool has_content_type = false;
  bool has_expect = false;
  for (const Header& header : request.headers) {
    if (!header_is_valid(header)) {
      return std::unexpected(Failure{"header `" + header.name + "` holds a character a header cannot carry"});
    }
    has_content_type |= equals_ignoring_case(header.name, "content-type");
    has_expect |= equals_ignoring_case(header.name, "expect");
    // libcurl drops a header written "Name:" and sends an empty one for "Name;".
    std::string line = header.name + (header.value.empty() ? ";" : ": " + header.value);
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a large body.
  if (!has_expect) t.header_list = curl_slist_append(t.header_list, "Expect:");
  // libcurl would label a POST body as a form otherwise.
  if (request.method == Method::Post && !has_content_type) {
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }

  CURL* easy = t.easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  const auto timeout_ms = std::clamp<long long>(options.timeout.count(), 0, LONG_MAX);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  // Always set, so that libcurl never reads the environment itself.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxies.for_url(request.url).c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
  if (request.method == Method::Get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data());
  }
  return {};
}

}  // namespace
}  // namespace detail

using detail::ChunkResult;
using detail::HeadResult;
using detail::Transfer;
using runtime::detail::Completion;

Client::Client(ClientOptions options, ProxyConfig proxies)
    : options_(options), proxies_(std::move(proxies)), pool_(std::make_unique<detail::Pool>()) {}

Client::~Client() = default;

std::expected<std::shared_ptr<Client>, Failure> Client::create(ClientOptions options) {
  return create(options, ProxyConfig::from_environment());
}

std::expected<std::shared_ptr<Client>, Failure> Client::create(ClientOptions options, ProxyConfig proxies) {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return std::unexpected(Failure{curl_easy_strerror(init)});
  return std::shared_ptr<Client>(new Client(options, std::move(proxies)));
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

runtime::Async<ChunkResult> wait_for_chunk(std::shared_ptr<Transfer> transfer) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, ChunkResult)>(
      [transfer = std::move(transfer)](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = transfer->executor();
        Completion<ChunkResult> waiter(std::move(handler), ex);
        asio::dispatch(ex, [transfer, waiter = std::move(waiter)]() mutable {
          transfer->wait_chunk(std::move(waiter));
        });
        if (slot.is_connected()) {
          // Only the wait ends: bytes arriving later stay for the next call.
          slot.assign([transfer, ex](asio::cancellation_type) {
            asio::dispatch(ex, [transfer] {
              if (transfer->chunk_waiter) transfer->chunk_waiter.post_aborted();
            });
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace
}  // namespace detail

runtime::Async<std::expected<Response, Failure>> Client::send(Request request) const {
  auto multi = pool_->for_shard(runtime::pick_shard_index());
  detail::PendingTransfer pending(std::make_shared<Transfer>(multi, std::move(request.body)));
  if (auto configured = detail::configure(*pending.get(), request, options_, proxies_); !configured) {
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

runtime::Async<std::expected<std::optional<std::string>, Failure>> Response::next_chunk() {
  auto transfer = transfer_;
  auto ex = transfer->executor();
  // On the transfer's own shard, what has arrived is taken without a wait.
  if (ex.running_in_this_thread()) {
    if (!transfer->pending.empty()) co_return transfer->take_pending();
    if (transfer->finished) co_return transfer->end();
  }
  co_return co_await detail::wait_for_chunk(std::move(transfer));
}

runtime::Async<std::expected<std::string, Failure>> Response::read_to_end() {
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return body;
    if (body.empty()) {
      body = std::move(**chunk);
    } else {
      body += **chunk;
    }
  }
}

std::string redact_urls(std::string_view text) {
  auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  auto ends_url = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
  };
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t search = 0;
  while (true) {
    const size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    size_t start = sep;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    if (start == sep) {
      search = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    const std::string_view url = text.substr(start, end - start);
    const size_t authority_start = sep + 3 - start;
    size_t authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    out.append(text.substr(copied, start - copied));
    out.append(url.substr(0, authority_start));
    const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    const size_t at = authority.rfind('@');
    out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
    std::string_view rest = url.substr(authority_end);
    const size_t query = rest.find('?');
    if (query != std::string_view::npos) {
      const size_t fragment = rest.find('#', query);
      out.append(rest.substr(0, query));
      if (fragment != std::string_view::npos) out.append(rest.substr(fragment));
    } else {
      out.append(rest);
    }
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace corvane::http
