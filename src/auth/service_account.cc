/*
 * Builds access-token providers from the text of a Google credentials JSON file.
 * credentials_from_file_text reads the file's type and returns one of two providers. A
 * ServiceAccount signs a fresh RS256 JWT assertion with the file's private key on every token
 * request and trades it at the token endpoint. An AuthorizedUser trades its refresh token and
 * client secret instead. Both send their form through TokenEndpoint::post_form, and base64url and
 * sign_rs256 supply the encoding and signing of the assertion.
 */
#include "auth/service_account.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <vector>

#include "auth/token_endpoint.h"
#include "json/writer.h"
#include "runtime/async.h"
#include "runtime/library_calls.h"
#include "text/concat.h"

namespace corvane::auth {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// How long a signed assertion is valid; the longest the token endpoint accepts.
constexpr std::int64_t kAssertionLifetimeSecs = 3600;

std::string json_text(const json::Value& value) {
  std::string out;
  json::write(value, out);
  return out;
}

class ServiceAccount final : public AccessTokenProvider {
 public:
  ServiceAccount(std::string email, std::string key_id, std::string private_key, TokenEndpoint endpoint)
      : email_(std::move(email)),
        key_id_(std::move(key_id)),
        private_key_(std::move(private_key)),
        endpoint_(std::move(endpoint)) {}

  // A new assertion is signed on every call, valid from now for kAssertionLifetimeSecs. At a wall
  // time of 1000 s the claims carry iat 1000 and exp 4600, with aud set to the endpoint's URI and
  // iss to the account's email.
  runtime::Async<std::expected<AccessToken, std::string>> access_token(std::string_view scope) override {
    const std::int64_t now = duration_cast<seconds>(endpoint_.clock->wall_now().time_since_epoch()).count();
    json::Object header;
    header.push_back_new("alg", "RS256");
    header.push_back_new("typ", "JWT");
    // kid is left out when the file gave no private_key_id or an empty one.
    if (!key_id_.empty()) header.push_back_new("kid", key_id_);
    json::Object claims;
    claims.push_back_new("iss", email_);
    claims.push_back_new("scope", std::string(scope));
    claims.push_back_new("aud", endpoint_.uri);
    claims.push_back_new("iat", now);
    claims.push_back_new("exp", now + kAssertionLifetimeSecs);
    // The signing input is the first two parts of a compact JWS: the base64url header and claims
    // joined by a dot. The signature over it becomes the third part.
    std::string signing_input = text::concat(base64url(json_text(json::Value(std::move(header)))), ".",
                                             base64url(json_text(json::Value(std::move(claims)))));
    auto signature = sign_rs256(private_key_, signing_input);
    // A key that fails to parse or sign fails only this call, and nothing is sent.
    if (!signature) co_return std::unexpected(text::concat("the service account ", email_, ": ", signature.error()));
    std::string assertion = text::concat(signing_input, ".", base64url(*signature));
    std::string form =
        form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}});
    std::string issuer = name();
    // The assertion and the private key are handed to post_form as the exchange's secrets, next to
    // the form that carries the assertion.
    std::vector<std::string> secrets{std::move(assertion), private_key_};
    co_return co_await endpoint_.post_form(std::move(form), std::move(issuer), std::move(secrets));
  }

  [[nodiscard]] std::string name() const override { return text::concat("the token endpoint of ", email_); }

 private:
  std::string email_;
  std::string key_id_;
  std::string private_key_;
  TokenEndpoint endpoint_;
};

class AuthorizedUser final : public AccessTokenProvider {
 public:
  AuthorizedUser(std::string client_id, std::string client_secret, std::string refresh_token, TokenEndpoint endpoint)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)),
        endpoint_(std::move(endpoint)) {}

  runtime::Async<std::expected<AccessToken, std::string>> access_token(std::string_view /*scope*/) override {
    // A user's refresh token carries the scopes it was granted with.
    std::string form = form_encode({{"grant_type", "refresh_token"},
                                    {"client_id", client_id_},
                                    {"client_secret", client_secret_},
                                    {"refresh_token", refresh_token_}});
    std::string issuer = name();
    // Its secrets are the refresh token and the client secret; the client ID is not among them.
    std::vector<std::string> secrets{refresh_token_, client_secret_};
    co_return co_await endpoint_.post_form(std::move(form), std::move(issuer), std::move(secrets));
  }

  [[nodiscard]] std::string name() const override { return "the token endpoint of the authorized user"; }

 private:
  std::string client_id_;
  std::string client_secret_;
  std::string refresh_token_;
  TokenEndpoint endpoint_;
};

}  // namespace

// Encodes without '=' padding, as JWTs use it. A full 3-byte group gives 4 characters, a trailing
// single byte gives 2, and a trailing pair gives 3. For "M" (77), n is 77<<16, giving indices 19
// and 16, so "TQ". The reserve counts the padded length, a bound the output never exceeds.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Writing the bound as i + 2 < size, rather than i < size - 2, keeps the unsigned subtraction
  // from wrapping when size is below 2.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    for (int shift : {18, 12}) out += kAlphabet[(n >> shift) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 63];
  }
  return out;
}

// Parses `pem_key` as any PEM private key, rejects keys that are not RSA, and signs `data` with
// SHA-256 through the EVP digest-sign calls. The result is the raw signature bytes.
std::expected<std::string, std::string> sign_rs256(std::string_view pem_key, std::string_view data) {
  // OpenSSL's fetches of the key's and digest's algorithms take its
  // process-wide locks, which a fork meanwhile must not copy held.
  const runtime::LibraryCall in;
  // The memory BIO reads `pem_key` in place, so the view must stay valid until the BIO is freed at
  // return. The unique_ptrs free the context, key and BIO in reverse order of creation.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem_key.data(), static_cast<int>(pem_key.size())),
                                                      &BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  // OpenSSL's queued reasons are dropped: they say nothing a reader can act on.
  ERR_clear_error();
  // A key that fails to parse and a key of another type get the same message.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(std::string("its private_key is not a PEM-encoded RSA private key"));
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  // The first DigestSignFinal, with a null buffer, only reports the largest signature length. The
  // second writes the signature and sets `length` to the bytes actually written, which the resize
  // keeps.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSignUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("signing with its private_key failed"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("signing with its private_key failed"));
  }
  signature.resize(length);
  return signature;
}

// Every required member must be present as non-empty text. All of a type's members are looked up
// before any is checked, and the first failure in the listed order is returned: with both
// client_email and token_uri bad, the client_email message wins. A missing or empty token_uri
// falls back to kDefaultTokenUri, and whichever URI results must pass check_token_uri.
AccessTokenProviderResult credentials_from_file_text(std::string_view text, std::string_view source,
                                                     std::shared_ptr<http::Client> http,
                                                     std::shared_ptr<const Clock> clock) {
  auto file = parse_json_object(text, source);
  if (!file) return std::unexpected(std::move(file.error()));
  auto member = [&](std::string_view name) -> std::expected<std::string, std::string> {
    const std::string* value = string_member(*file, name);
    if (!value || value->empty()) return std::unexpected(text::concat(source, " has no `", name, "` text"));
    return *value;
  };
  auto token_uri = [&]() -> std::expected<std::string, std::string> {
    const std::string* given = string_member(*file, "token_uri");
    std::string uri = given && !given->empty() ? *given : std::string(kDefaultTokenUri);
    if (auto usable = check_token_uri(uri); !usable) return std::unexpected(text::concat(source, ": ", usable.error()));
    return uri;
  };
  // A missing or empty type is reported before anything else in the file.
  auto type = member("type");
  if (!type) return std::unexpected(type.error());
  if (*type == "service_account") {
    auto email = member("client_email");
    auto key = member("private_key");
    auto uri = token_uri();
    for (const auto* part : {&email, &key, &uri}) {
      if (!*part) return std::unexpected(part->error());
    }
    // private_key_id is optional; when string_member finds none, the assertion carries no kid.
    const std::string* key_id = string_member(*file, "private_key_id");
    return std::make_shared<ServiceAccount>(std::move(*email), key_id ? *key_id : std::string(), std::move(*key),
                                            TokenEndpoint{std::move(*uri), std::move(http), std::move(clock)});
  }
  if (*type == "authorized_user") {
    auto id = member("client_id");
    auto secret = member("client_secret");
    auto refresh = member("refresh_token");
    auto uri = token_uri();
    for (const auto* part : {&id, &secret, &refresh, &uri}) {
      if (!*part) return std::unexpected(part->error());
    }
    return std::make_shared<AuthorizedUser>(std::move(*id), std::move(*secret), std::move(*refresh),
                                            TokenEndpoint{std::move(*uri), std::move(http), std::move(clock)});
  }
  // Any other type value ends here, after the JSON itself has parsed.
  return std::unexpected(text::concat(source, " is of a credentials type corvane does not read (it reads "
                                              "`service_account` and `authorized_user`)"));
}

}  // namespace corvane::auth
