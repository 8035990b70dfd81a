#include "auth/token_endpoint.h"

#include <cmath>
#include <limits>

#include "json/reader.h"
#include "protocol/redact.h"
#include "runtime/async.h"
#include "text/concat.h"
#include "text/control.h"
#include "url/url.h"

namespace corvane::auth {

std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&](std::string_view text) {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
          c == '-' || c == '.' || c == '_' || c == '~') {
        out += c;
      } else {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    }
  };
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

namespace {

// Plain http to this machine, which only a proxy could carry elsewhere.
bool plain_http_to_loopback(std::string_view uri) {
  auto url = url::parse(uri);
  return url && url->scheme == "http" && url->is_loopback();
}

}  // namespace

std::expected<void, std::string> check_token_uri(std::string_view uri) {
  // The URL checked must be the URL sent. Our parser drops control characters
  // and reads "\" as "/", while libcurl stops at a NUL and keeps a "\" in the
  // user information: "http://evil.test\@127.0.0.1/" would pass here and go
  // to evil.test.
  if (text::has_control(uri) || uri.find('\\') != std::string_view::npos) {
    return std::unexpected(std::string(
        "its token_uri holds a control character or a backslash, so where it leads depends on who reads it; "
        "write it without them"));
  }
  auto url = url::parse(uri);
  if (!url) return std::unexpected(text::concat("its token_uri is not a URL: ", url::describe(url.error())));
  if (url->scheme == "https" || (url->scheme == "http" && url->is_loopback())) return {};
  return std::unexpected(std::string(
      "its token_uri is not https, and its secrets are only sent over TLS (or to this machine's loopback)"));
}

std::expected<json::Value, std::string> parse_json_object(std::string_view text, std::string_view what) {
  auto value = json::parse(text);
  // The reader's message may quote a piece of the text; say only where it broke.
  if (!value) {
    std::string where;
    if (value.error().position) {
      where = text::concat(" at line ", std::to_string(value.error().position->line), " column ",
                           std::to_string(value.error().position->column));
    }
    return std::unexpected(text::concat(what, " is not valid JSON", where));
  }
  if (!value->is_object()) return std::unexpected(text::concat(what, " is not a JSON object"));
  return std::move(*value);
}

const std::string* string_member(const json::Value& object, std::string_view name) {
  const json::Object* members = object.if_object();
  const json::Value* member = members ? members->find(name) : nullptr;
  return member ? member->if_string() : nullptr;
}

namespace {

// Whole seconds from a JSON number, or nothing for another value.
std::optional<std::int64_t> seconds_member(const json::Value& object, std::string_view name) {
  const json::Value* member = object.if_object()->find(name);
  if (!member) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (const auto* u = member->if_u64()) return *u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(*u);
  if (const auto* i = member->if_i64()) return *i;
  if (const auto* d = member->if_double()) {
    if (!std::isfinite(*d)) return std::nullopt;
    if (*d >= 9.2e18) return kMax;
    if (*d <= -9.2e18) return -kMax;
    return static_cast<std::int64_t>(std::floor(*d));
  }
  return std::nullopt;
}

// What the endpoint said, with the secrets the request carried taken out: an
// endpoint may echo the form body back, percent-encoded, or the Basic
// credentials of the token_uri's user information.
std::string describe_refusal(std::uint16_t status, std::string_view body, std::string_view issuer,
                             const protocol::Secrets& secrets) {
  std::string detail = text::concat(issuer, " refused the token request with HTTP ", std::to_string(status));
  auto reply = json::parse(body);
  if (reply && reply->is_object()) {
    if (const std::string* error = string_member(*reply, "error")) detail += text::concat(": ", *error);
    if (const std::string* description = string_member(*reply, "error_description")) {
      detail += text::concat(" (", *description, ")");
    }
  }
  return secrets.redact(std::move(detail));
}

}  // namespace

runtime::Async<std::expected<AccessToken, std::string>> request_token(std::shared_ptr<http::Client> http,
                                                                      http::Request request, std::string issuer,
                                                                      std::vector<std::string> secrets,
                                                                      std::shared_ptr<const Clock> clock) {
  protocol::Secrets sent(protocol::Quoting::JsonOrForm);
  for (const std::string& secret : secrets) sent.add(secret);
  // A token_uri's own user information goes as Basic credentials besides.
  sent.add_sent_with(*http, request.url);
  auto response = co_await http->send(std::move(request));
  if (!response) co_return std::unexpected(sent.redact(text::concat("could not reach ", issuer, ": ", response.error().message)));
  auto body = co_await response->read_to_end(&json::is_whole_document);
  if (!body) co_return std::unexpected(sent.redact(text::concat("could not read the answer of ", issuer, ": ", body.error().message)));
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) co_return std::unexpected(describe_refusal(status, *body, issuer, sent));

  auto reply = parse_json_object(*body, text::concat("the answer of ", issuer));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const std::string* token = string_member(*reply, "access_token");
  if (!token || token->empty()) co_return std::unexpected(text::concat("the answer of ", issuer, " holds no access_token"));
  auto expires_in = seconds_member(*reply, "expires_in");
  if (!expires_in) co_return std::unexpected(text::concat("the answer of ", issuer, " holds no expires_in number"));
  const WallTime now = clock->wall_now();
  const WallTime expiry = *expires_in >= 0 && wall_time_from_seconds(*expires_in).time_since_epoch() > WallTime::max() - now
                              ? WallTime::max()
                              : now + wall_time_from_seconds(*expires_in).time_since_epoch();
  co_return AccessToken{*token, expiry};
}

runtime::Async<std::expected<AccessToken, std::string>> TokenEndpoint::post_form(std::string form, std::string issuer,
                                                                                 std::vector<std::string> secrets) const {
  // Secrets sent in the clear to this machine must not travel through a proxy.
  auto request = http::Request{http::Method::Post, uri, {{"Content-Type", "application/x-www-form-urlencoded", false}},
                               std::move(form), plain_http_to_loopback(uri)};
  // Arguments named first: GCC 12 mishandles temporaries built inside a co_await.
  std::shared_ptr<http::Client> client = http;
  std::shared_ptr<const Clock> at = clock;
  co_return co_await request_token(std::move(client), std::move(request), std::move(issuer), std::move(secrets),
                                   std::move(at));
}

}  // namespace corvane::auth
