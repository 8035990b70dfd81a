/*
 * Builds a ProxyConfig from environment variables read through a lookup function, picks the proxy
 * for a URL by its scheme, and cuts the user information out of a proxy URL. For each group of
 * names, the helper in from_environment returns the first value that is set and not empty. It
 * records only the first control-character refusal and keeps reading the remaining variables.
 */
#include "protocol/http/proxy.h"

#include <cstdlib>
#include <initializer_list>

#include "text/concat.h"
#include "text/control.h"

namespace corvane::http {
namespace {

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<ProxyConfig, std::string> ProxyConfig::from_environment(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  std::optional<std::string> refused;
  auto first = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      auto value = lookup(name);
      if (!value || value->empty()) continue;
      // The tainted value is still returned; only the first offending variable's name is kept for
      // the error.
      if (text::has_control(*value) && !refused) {
        refused = text::concat(name, " holds a control character, which a proxy URL cannot carry; remove it");
      }
      return *value;
    }
    return {};
  };
  // Being set at all, even empty, marks a CGI program, and then only lowercase http_proxy is read.
  const bool cgi = lookup("REQUEST_METHOD").has_value();
  ProxyConfig config;
  const std::string all = first({"ALL_PROXY", "all_proxy"});
  config.http = cgi ? first({"http_proxy"}) : first({"HTTP_PROXY", "http_proxy"});
  if (config.http.empty()) config.http = all;
  config.https = first({"HTTPS_PROXY", "https_proxy"});
  if (config.https.empty()) config.https = all;
  config.no_proxy = first({"NO_PROXY", "no_proxy"});
  // Every variable is read before this check, and a refusal wins over the built config.
  if (refused) return std::unexpected(std::move(*refused));
  return config;
}

std::expected<ProxyConfig, std::string> ProxyConfig::from_environment() {
  return from_environment([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

const std::string& ProxyConfig::for_url(std::string_view url) const noexcept {
  // A static empty string, so the returned reference stays valid for any other scheme.
  static const std::string none;
  if (starts_with_scheme(url, "https")) return https;
  if (starts_with_scheme(url, "http")) return http;
  return none;
}

std::string_view proxy_user_info(std::string_view proxy) noexcept {
  if (const std::size_t sep = proxy.find("://"); sep != std::string_view::npos) proxy.remove_prefix(sep + 3);
  // The last '@' ends it, even one after a '/': a password may hold a '/', and
  // cutting too much from a proxy's text only hides more of it.
  const std::size_t at = proxy.rfind('@');
  return at == std::string_view::npos ? std::string_view() : proxy.substr(0, at);
}

}  // namespace corvane::http
