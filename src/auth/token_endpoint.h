// Asking an OAuth token endpoint (or the metadata server) for an access
// token, and reading its answer.
//
// Failure descriptions name the endpoint and what went wrong; an error body's
// own `error` and `error_description` are kept, with every secret the request
// carried (the form's, and the user information of the endpoint's URL and of
// its proxy, which go as Basic credentials) replaced by "[redacted]" in every
// spelling (as it is, JSON-escaped, percent-encoded, base64 for Basic
// credentials), and nothing else of the body is shown.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/access_token_provider.h"
#include "auth/clock.h"
#include "json/value.h"
#include "protocol/http/client.h"
#include "runtime/async_fwd.h"

namespace corvane::auth {

// How long a token endpoint or the metadata server may take to answer.
inline constexpr std::chrono::seconds kTokenRequestTimeout{30};

// "name=value&..." with both sides percent-encoded.
[[nodiscard]] std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Refuses a token endpoint that would carry secrets in the clear: it must be
// https, or http to this machine's loopback (127.0.0.0/8, ::1, localhost),
// written as libcurl reaches it without asking a resolver (Url::is_loopback).
// A control character or a backslash is refused too: libcurl would read the
// URL otherwise than the check does. A loopback request never goes through a
// proxy.
[[nodiscard]] std::expected<void, std::string> check_token_uri(std::string_view uri);

// Sends `request` and reads {"access_token", "expires_in"} from a 2xx reply;
// the expiry is the wall clock at the answer plus `expires_in` seconds.
runtime::Async<std::expected<AccessToken, std::string>> request_token(std::shared_ptr<http::Client> http,
                                                                      http::Request request,
                                                                      std::string issuer,
                                                                      std::vector<std::string> secrets,
                                                                      std::shared_ptr<const Clock> clock);

// An OAuth token endpoint that takes form-encoded grants.
struct TokenEndpoint {
  std::string uri;
  std::shared_ptr<http::Client> http;
  std::shared_ptr<const Clock> clock;

  // Posts the grant `form` and reads the token; `issuer` names the endpoint
  // in failures, from which each of `secrets` is removed.
  runtime::Async<std::expected<AccessToken, std::string>> post_form(std::string form, std::string issuer,
                                                                    std::vector<std::string> secrets) const;
};

// A JSON text's members of string type, for credentials files and replies.
// The description of a fault never quotes the text.
[[nodiscard]] std::expected<json::Value, std::string> parse_json_object(std::string_view text, std::string_view what);
[[nodiscard]] const std::string* string_member(const json::Value& object, std::string_view name);

}  // namespace corvane::auth
