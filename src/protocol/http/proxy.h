// Which proxy a request goes through, fixed when the HTTP client is built.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::http {

struct ProxyConfig {
  std::string http;      // proxy URL for http:// requests; empty for none
  std::string https;     // proxy URL for https:// requests; empty for none
  std::string no_proxy;  // hosts reached directly: comma-separated names, domains, addresses, or "*"

  // Reads HTTP_PROXY, HTTPS_PROXY, ALL_PROXY (the fallback for both schemes)
  // and NO_PROXY, each in upper case before lower case, an empty value
  // counting as unset. In a CGI program (REQUEST_METHOD set) HTTP_PROXY is
  // ignored: a request's "Proxy" header reaches the program under that name.
  // A value taken that holds a control character is refused, naming its
  // variable: libcurl would read it only up to a NUL, or not at all.
  static std::expected<ProxyConfig, std::string> from_environment(
      const std::function<std::optional<std::string>(const char*)>& lookup);
  static std::expected<ProxyConfig, std::string> from_environment();

  // The proxy for a request to `url`, chosen by its scheme; empty for none.
  [[nodiscard]] const std::string& for_url(std::string_view url) const noexcept;

  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// The user information ("user:password") of a proxy URL, with or without a
// scheme; empty when it has none.
[[nodiscard]] std::string_view proxy_user_info(std::string_view proxy) noexcept;

}  // namespace corvane::http
