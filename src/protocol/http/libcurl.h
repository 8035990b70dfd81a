// What the HTTP client's mechanisms share: libcurl's handles, each owned;
// a setting libcurl refused, as a failure; what the TLS connection a
// transfer is on settled; a timeout's text with the call's own time; and the
// clock and timers of the shard that drives libcurl.
//
// Of libcurl this relies on: CURLOPT_QUICK_EXIT lets go of a resolver's
// thread rather than wait for it; CURLINFO_TLS_SSL_PTR gives the TLS library's
// own connection for the one a transfer is on now (none between
// connections); a timeout's text says "after N milliseconds", counted from
// when libcurl was last handed the transfer; and the codes protocol/limits.h
// gives its failures are libcurl's own for them (checked as this builds).
//
// Internal to the HTTP client's sources: it pulls in Asio. The pool's rules
// are stated once, at the top of client.h.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "protocol/http/client.h"
#include "runtime/library_calls.h"

namespace corvane::http::detail {

using IoExecutor = asio::io_context::executor_type;
using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, IoExecutor>;

std::chrono::milliseconds since(Clock::time_point start);

// The length a Content-Length value states: digits alone (none otherwise),
// held at the largest value past it, so that any length too long to hold
// still compares as over a limit.
std::optional<std::uint64_t> parse_length(std::string_view digits);

// Whether libcurl ended an exchange for what befell its connection or stream
// (a write or read that failed, an end before the body's, a reset stream):
// failures that may come after the whole reply is in.
bool ended_by_connection(CURLcode code);

// libcurl's text of a timeout, stating `elapsed` as its time: the figure
// of its "after N milliseconds" replaced, or put before a text that has
// none.
std::string with_call_time(std::string_view text, std::chrono::milliseconds elapsed);

// The TLS connection a transfer is on now, as libcurl's TLS library made
// it: null when it is on none, or on a plain one, or when libcurl speaks TLS
// through another library than the one this code asks.
SSL* tls_of(CURL* easy);

// The protocol the TLS handshake of a transfer's connection settled on
// (ALPN): "h2" for HTTP/2; empty on a plain connection.
std::string_view tls_alpn(CURL* easy);

inline constexpr char kProtocols[] = "http,https";

// A handle's clean-up closes its connections (a TLS close) and takes
// libcurl's locks: inside a LibraryCall, as every call into libcurl outside
// its callbacks (see runtime/library_calls.h).
struct EasyCleanup {
  void operator()(CURL* easy) const noexcept {
    const runtime::LibraryCall in;
    curl_easy_cleanup(easy);
  }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept {
    const runtime::LibraryCall in;
    curl_multi_cleanup(multi);
  }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const noexcept {
    const runtime::LibraryCall in;
    curl_share_cleanup(share);
  }
};
struct ListCleanup {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

Failure refused_setting(const char* what, const char* why, int code);

// A new easy handle (null when libcurl has no memory for one), made inside a
// LibraryCall (libcurl's first use takes its process-wide lock), that never
// waits for its resolver: libcurl 8.14 otherwise waits, on the shard, for the
// resolver's thread of a transfer ended while resolving (timed out, or
// abandoned, or given an answer that another transfer found first) until the
// system's lookup returns, however long that takes, and a fork waits with it.
// Let go of, the thread ends by itself once the lookup returns.
EasyHandle new_easy();

}  // namespace corvane::http::detail
