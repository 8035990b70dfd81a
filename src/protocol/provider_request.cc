/*
 * Builds the POST each transport sends: base URL and path joined as text, the result checked to
 * parse and name a host, then content-type appended after the caller's headers.
 */
#include "protocol/provider_request.h"

#include <utility>

#include "url/url.h"

namespace corvane::protocol {

using gateway::Error;

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url;
  url.reserve(base_url.size() + path.size());
  url.append(base_url);
  url.append(path);
  return url;
}

gateway::Result<http::Request> build_provider_request(std::string_view provider, std::string_view base_url,
                                                      std::string_view path, std::vector<http::Header> headers,
                                                      std::string body) {
  std::string url = join_url(base_url, path);
  const auto build_failure = [&](std::string_view why) {
    return std::unexpected(
        Error(Error::Internal{"could not build the " + std::string(provider) + " request: " + std::string(why)}));
  };
  auto parsed = url::parse(url);
  if (!parsed) return build_failure(url::describe(parsed.error()));
  // A URL that parses but has no host, or an empty one, fails with the same Internal error.
  if (!parsed->host || parsed->host->empty()) return build_failure("the URL has no host");
  headers.push_back(http::Header{"content-type", "application/json", false});
  return http::Request{http::Method::Post, std::move(url), std::move(headers), std::move(body)};
}

}  // namespace corvane::protocol
