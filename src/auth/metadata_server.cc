/*
 * Finds the Google Cloud metadata server and wraps it as an access-token provider. metadata_host
 * picks the host from GCE_METADATA_HOST or the well-known name. probe_metadata_server sends one
 * short GET to the server's root, and only if the reply carries Metadata-Flavor: Google does it
 * return a MetadataServer bound to a second client with the longer token timeout. Each later
 * access_token call asks that server's token path for the requested scope through request_token.
 * Both clients are made with an empty proxy configuration.
 */
#include "auth/metadata_server.h"

#include <algorithm>

#include "auth/token_endpoint.h"
#include "protocol/http/client.h"
#include "runtime/async.h"
#include "text/concat.h"

namespace corvane::auth {

namespace {

using namespace std::chrono_literals;

// A machine off Google Cloud should not hold up its first request for long.
constexpr std::chrono::milliseconds kProbeTimeout = 3s;

// Every request to the server carries Metadata-Flavor: Google. The host is pasted between the
// scheme and the path unchanged, so it must already be a bare host with an optional port.
http::Request metadata_request(const std::string& host, std::string_view path) {
  return http::Request{http::Method::Get, text::concat("http://", host, path), {{"Metadata-Flavor", "Google", false}}, {}};
}

class MetadataServer final : public AccessTokenProvider {
 public:
  MetadataServer(std::string host, std::shared_ptr<http::Client> http, std::shared_ptr<const Clock> clock)
      : host_(std::move(host)), http_(std::move(http)), clock_(std::move(clock)) {}

  // Each call asks for the default service account's token, with `scope` form-encoded into the
  // query. The exchange goes to request_token with an empty list of secrets.
  runtime::Async<std::expected<AccessToken, std::string>> access_token(std::string_view scope) override {
    auto request = metadata_request(
        host_, text::concat("/computeMetadata/v1/instance/service-accounts/default/token?", form_encode({{"scopes", scope}})));
    // Arguments named first: GCC 12 mishandles temporaries built inside a co_await.
    std::shared_ptr<http::Client> http = http_;
    std::string issuer = name();
    std::vector<std::string> no_secrets;
    std::shared_ptr<const Clock> clock = clock_;
    co_return co_await request_token(std::move(http), std::move(request), std::move(issuer), std::move(no_secrets),
                                     std::move(clock));
  }

  [[nodiscard]] std::string name() const override { return text::concat("the metadata server at ", host_); }

 private:
  std::string host_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace

std::expected<std::string, std::string> metadata_host(const EnvLookup& env) {
  auto given = nonempty_unicode_env(env, "GCE_METADATA_HOST");
  if (!given) return std::string(kDefaultMetadataHost);
  const bool plain = std::all_of(given->begin(), given->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
  if (!plain) return std::unexpected(std::string("GCE_METADATA_HOST is not a host with an optional port"));
  return *given;
}

runtime::Async<AccessTokenProviderResult> probe_metadata_server(std::string host, std::shared_ptr<const Clock> clock) {
  // The metadata server is on the machine's own network: a proxy must never see its tokens.
  auto probe_client = http::Client::create(http::ClientOptions{kProbeTimeout}, http::ProxyConfig{});
  // Both clients are made before anything is sent, so failing to make either is reported without
  // touching the network.
  auto token_client = http::Client::create(http::ClientOptions{kTokenRequestTimeout}, http::ProxyConfig{});
  if (!probe_client || !token_client) {
    co_return std::unexpected(text::concat("the metadata server could not be asked: ",
                                           (!probe_client ? probe_client.error() : token_client.error()).message));
  }
  auto request = metadata_request(host, "/computeMetadata/v1/");
  auto response = co_await (*probe_client)->send(std::move(request));
  if (!response) co_return std::unexpected(text::concat("no metadata server answered at ", host, ": ", response.error().message));
  auto flavor = response->header("Metadata-Flavor");
  // The answer's status is not looked at. What decides is the Metadata-Flavor header, which must
  // be present and exactly "Google".
  if (!flavor || *flavor != "Google") {
    co_return std::unexpected(text::concat("the server at ", host, " is not a Google Cloud metadata server"));
  }
  // The probe client is dropped here; the provider keeps the token client for all later requests.
  co_return std::make_shared<MetadataServer>(std::move(host), std::move(*token_client), std::move(clock));
}

}  // namespace corvane::auth
