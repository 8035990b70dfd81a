/*
 * Implements the helpers libcurl.h declares: Content-Length parsing, timeout text, lookups on a
 * transfer's TLS connection, and easy-handle creation, with checks that the limit codes match
 * libcurl's.
 */
#include "protocol/http/libcurl.h"

#include <limits>

#include <openssl/ssl.h>

#include "protocol/limits.h"

namespace corvane::http::detail {

// Failures given these codes read as libcurl's own for the same cause; the build stops if either
// code stops matching.
static_assert(protocol::kOverLimitCode == CURLE_FILESIZE_EXCEEDED);
static_assert(protocol::kOutOfResourcesCode == CURLE_OUT_OF_MEMORY);

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::optional<std::uint64_t> parse_length(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Saturates instead of wrapping: once value exceeds (max - digit) / 10, value * 10 + digit
    // would overflow, so it sticks at the maximum, and twenty-one 9s give max.
    value = value > (kMost - digit) / 10 ? kMost : value * 10 + digit;
  }
  return value;
}

bool ended_by_connection(CURLcode code) {
  return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE ||
         code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM;
}

std::string with_call_time(std::string_view text, std::chrono::milliseconds elapsed) {
  const std::string figure = std::to_string(elapsed.count());
  constexpr std::string_view kAfter = " after ";
  constexpr std::string_view kUnit = " milliseconds";
  if (const size_t at = text.find(kAfter); at != std::string_view::npos) {
    const size_t digits = at + kAfter.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Replaces only a figure followed by " milliseconds": "... after 5003 milliseconds with 0
    // bytes" with elapsed 5010 becomes "... after 5010 milliseconds with 0 bytes".
    if (end > digits && text.substr(end).starts_with(kUnit)) {
      return std::string(text.substr(0, digits)).append(figure).append(text.substr(end));
    }
  }
  // With no such figure, the timeout is stated anew and libcurl's own text follows in parentheses.
  return "Operation timed out after " + figure + " milliseconds (" + std::string(text) + ")";
}

SSL* tls_of(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(info->internals);
}

std::string_view tls_alpn(CURL* easy) {
  const SSL* ssl = tls_of(easy);
  if (ssl == nullptr) return {};
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  // When the handshake settled on no protocol, length stays zero and the view is empty.
  return {reinterpret_cast<const char*>(protocol), length};
}

Failure refused_setting(const char* what, const char* why, int code) {
  return Failure{std::string("libcurl refused ") + what + ": " + why + "; nothing was sent", code};
}

EasyHandle new_easy() {
  const runtime::LibraryCall in;
  EasyHandle easy(curl_easy_init());
  // A handle that refuses quick exit is dropped, so the caller sees the same null as when libcurl
  // is out of memory.
  if (easy && curl_easy_setopt(easy.get(), CURLOPT_QUICK_EXIT, 1L) != CURLE_OK) easy.reset();
  return easy;
}

}  // namespace corvane::http::detail
