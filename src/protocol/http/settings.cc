#include "protocol/http/settings.h"

#include <algorithm>
#include <optional>

#include "protocol/http/libcurl.h"
#include "protocol/http/multi.h"
#include "protocol/http/proxy.h"
#include "protocol/http/transfer.h"
#include "protocol/limits.h"

namespace corvane::http::detail {
namespace {

// How long a client's shard keeps the trust store it loaded.
constexpr long kCaCacheSeconds = 24 * 60 * 60;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header name must be an HTTP token, and a value may hold no control
// character but tab: either could start a new header line, end the head, or
// be read differently by the server and a proxy between.
std::expected<void, Failure> check_header(const Header& header) {
  if (header.name.empty() || !std::ranges::all_of(header.name, is_token_char)) {
    return std::unexpected(Failure{"a header name is not an HTTP token; nothing was sent", CURLE_BAD_FUNCTION_ARGUMENT});
  }
  const bool control = std::ranges::any_of(header.value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
  if (control) {
    return std::unexpected(Failure{"the value of header `" + header.name +
                                       "` holds a control character; nothing was sent",
                                   CURLE_BAD_FUNCTION_ARGUMENT});
  }
  return {};
}

// Sets libcurl options one by one and keeps the first refusal: a setting our
// safety rests on (allowed protocols, TLS verification, no redirects) that
// did not take must stop the transfer before it sends anything.
class Settings {
 public:
  explicit Settings(CURL* easy) : easy_(easy) {}

  template <class T>
  Settings& set(CURLoption option, const char* name, T value) {
    if (refused_) return *this;
    if (CURLcode code = curl_easy_setopt(easy_, option, value); code != CURLE_OK) {
      refused_ = refused_setting(name, curl_easy_strerror(code), code);
    }
    return *this;
  }

  [[nodiscard]] std::expected<void, Failure> result() const {
    if (refused_) return std::unexpected(*refused_);
    return {};
  }

 private:
  CURL* easy_;
  std::optional<Failure> refused_;
};

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::expected<void, Failure> configure(Transfer& t, const Request& request, const std::string& proxy,
                                       const ProxyConfig& proxies, const std::string& ca_file) {
  if (!t.easy) return std::unexpected(refused_setting("a transfer", "out of memory", CURLE_FAILED_INIT));
  bool has_content_type = false;
  bool has_expect = false;
  auto append = [&t](const std::string& line) {
    curl_slist* longer = curl_slist_append(t.header_list.get(), line.c_str());
    if (!longer) return false;
    (void)t.header_list.release();  // now the head of `longer`
    t.header_list.reset(longer);
    return true;
  };
  for (const Header& header : request.headers) {
    if (auto checked = check_header(header); !checked) return checked;
    has_content_type |= equals_ignoring_case(header.name, "content-type");
    has_expect |= equals_ignoring_case(header.name, "expect");
    // libcurl drops a header written "Name:" and sends an empty one for "Name;".
    if (!append(header.name + (header.value.empty() ? ";" : ": " + header.value))) {
      return std::unexpected(refused_setting("a header", "out of memory", CURLE_OUT_OF_MEMORY));
    }
  }
  // No "Expect: 100-continue" round trip before a large body.
  bool listed = has_expect || append("Expect:");
  // libcurl would label a POST body as a form otherwise.
  if (request.method == Method::Post && !has_content_type) listed = listed && append("Content-Type:");
  if (!listed) return std::unexpected(refused_setting("a header", "out of memory", CURLE_OUT_OF_MEMORY));

  t.proxy_user = std::string(proxy_user_info(proxy));
  Settings settings(t.easy.get());
  settings.set(CURLOPT_PRIVATE, "CURLOPT_PRIVATE", static_cast<void*>(&t))
      .set(CURLOPT_URL, "the URL", request.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", kProtocols)
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", kProtocols)
      .set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L)
      .set(CURLOPT_VERBOSE, "CURLOPT_VERBOSE", 0L)
      .set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L)
      .set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(CURL_HTTP_VERSION_2TLS))
      .set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L)
      .set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L)
      // One bundle file and no directory, for the origin and for an HTTPS
      // proxy alike: libcurl then keeps the parsed store for the next
      // handshake instead of reading the bundle again each time (about 30 ms
      // for the system's, on the shard, which every other exchange there
      // waits out). It keeps one store per multi, under the bundle's name,
      // and serves proxies from it too, so the two bundles must be the same
      // file: one store then serves both, and neither drives out the other.
      .set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<const char*>(nullptr))
      .set(CURLOPT_PROXY_CAPATH, "CURLOPT_PROXY_CAPATH", static_cast<const char*>(nullptr))
      .set(CURLOPT_CA_CACHE_TIMEOUT, "CURLOPT_CA_CACHE_TIMEOUT", kCaCacheSeconds)
      .set(CURLOPT_MAXAGE_CONN, "CURLOPT_MAXAGE_CONN", protocol::kIdleConnectionSeconds)
      // Until it has a connection that may be kept (see Multi::may_keep).
      .set(CURLOPT_FORBID_REUSE, "CURLOPT_FORBID_REUSE", 1L)
      .set(CURLOPT_SHARE, "CURLOPT_SHARE", t.multi->share())
      .set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", &corvane_http_on_connection)
      .set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", static_cast<void*>(&t))
      // libcurl's own wait for a connection being set up (CURLOPT_PIPEWAIT)
      // stays off: libcurl 8 waits so behind any connection to the host
      // still being set up, however long its handshake hangs. The pool's
      // hold back does the same, within a bound (HoldBack).
      // Always set, so that libcurl never reads the environment itself.
      .set(CURLOPT_PROXY, "the proxy", proxy.c_str())
      .set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", proxies.no_proxy.c_str())
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L)
      .set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", static_cast<char*>(t.error))
      .set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &corvane_http_on_header)
      .set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", static_cast<void*>(&t))
      .set(CURLOPT_DEBUGFUNCTION, "CURLOPT_DEBUGFUNCTION", &corvane_http_on_debug)
      .set(CURLOPT_DEBUGDATA, "CURLOPT_DEBUGDATA", static_cast<void*>(&t))
      .set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &corvane_http_on_body)
      .set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(&t))
      .set(CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", &corvane_http_open_socket)
      .set(CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", static_cast<void*>(&t))
      .set(CURLOPT_CLOSESOCKETFUNCTION, "CURLOPT_CLOSESOCKETFUNCTION", &corvane_http_close_socket)
      .set(CURLOPT_CLOSESOCKETDATA, "CURLOPT_CLOSESOCKETDATA", static_cast<void*>(t.multi.get()))
      .set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", t.header_list.get());
  if (!ca_file.empty()) {
    settings.set(CURLOPT_CAINFO, "the CA file", ca_file.c_str())
        .set(CURLOPT_PROXY_CAINFO, "the CA file for the proxy", ca_file.c_str());
  }
  if (request.method == Method::Get) {
    settings.set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
  } else {
    settings.set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(t.body.size()))
        .set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", static_cast<const char*>(t.body.data()));
  }
  return settings.result();
}

}  // namespace corvane::http::detail
