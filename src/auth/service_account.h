// Google Cloud credentials files: a service account's key, exchanged for
// tokens with an RS256-signed assertion, and an authorized user's refresh
// token.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "auth/access_token_provider.h"
#include "json/value.h"
#include "protocol/http/client.h"

namespace corvane::auth {

// Where both kinds of file exchange their grant unless they name another.
inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";

// Bytes as unpadded base64url.
[[nodiscard]] std::string base64url(std::string_view bytes);

// The RSA SHA-256 signature of `data` under a PEM private key. The failure
// text never holds the key.
[[nodiscard]] std::expected<std::string, std::string> sign_rs256(std::string_view pem_key, std::string_view data);

// A credentials file's contents (already read) as a token provider.
// `source` names the file in failure texts; `http` carries the exchanges.
[[nodiscard]] AccessTokenProviderResult credentials_from_file_text(std::string_view text, std::string_view source,
                                                                   std::shared_ptr<http::Client> http,
                                                                   std::shared_ptr<const Clock> clock);

}  // namespace corvane::auth
