// Keeping the secrets a request sent out of every text that leaves it.
//
// Providers, proxies and token endpoints sometimes quote what they were given
// ("Incorrect API key provided: sk-..."), as it is, JSON-escaped ("sk\/...",
// "\u00e9"), or percent-encoded from a form body; a decode error quotes a
// string it read with its invisible characters escaped. Such texts become
// error messages, header values of the error record, recorded attempts and
// log events. Each request keeps the exact secrets it sent, in every form it
// sent them (its credential as the server reads it, a form's fields, and the
// user information libcurl sends as Basic credentials for its URL and proxy)
// and, once the reply has been classified as written, replaces every spelling
// of them in each text that leaves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/types/error.h"

namespace corvane::http {
class Client;
}  // namespace corvane::http

namespace corvane::protocol {

inline constexpr std::string_view kRedacted = "[redacted]";

// A secret shorter than this is not searched for: it cannot be told apart from
// ordinary text (a one-letter key would eat letters out of every message), and
// real keys and tokens are far longer.
inline constexpr std::size_t kMinSecretBytes = 8;

// Which spellings of a secret a text may quote besides its raw bytes.
enum class Quoting : bool {
  Json,        // JSON string escapes: "\/", "\"", "\u00e9", surrogate pairs, any hex case
  JsonOrForm,  // those, and a form body's percent-encoding ("%2F", any hex case, "+" for a space)
};

class Secrets {
 public:
  explicit Secrets(Quoting quoting = Quoting::Json) noexcept : quoting_(quoting) {}

  // Keeps `secret` unless it is shorter than kMinSecretBytes, with the
  // spelling a message gives it when it quotes a string it read ("\u{ad}"
  // for a soft hyphen, "\0" for a NUL).
  void add(std::string_view secret);
  // Keeps what a URL's user information ("user:password", as written) has
  // libcurl send as Basic credentials, each as add() keeps it: the pair and
  // the password, as written and percent-decoded, and the pair's base64
  // token.
  void add_user_info(std::string_view user_info);
  // Keeps what `http` sends of its own for a request to `url`, whatever the
  // request itself carries: the user information of the URL, to the server,
  // and that of the proxy chosen for it, to the proxy (add_user_info each).
  // Every request the client sends registers them before it is sent.
  void add_sent_with(const http::Client& http, std::string_view url);
  [[nodiscard]] bool empty() const noexcept { return secrets_.empty(); }

  // `text` with every spelling of every secret replaced by kRedacted.
  [[nodiscard]] std::string redact(std::string text) const;

  // `error` with every text it carries redacted: details, a network failure's
  // description, a provider's message, type, code and request id, and the
  // errors of the attempts inside candidates_exhausted and deadline_exceeded.
  // Names (providers, models, variables) are the roster's and the caller's
  // and stay as they are.
  [[nodiscard]] gateway::Error redact(gateway::Error error) const;

 private:
  Quoting quoting_;
  std::vector<std::string> secrets_;
};

}  // namespace corvane::protocol
