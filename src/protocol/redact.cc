#include "protocol/redact.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "gateway/types/visitor.h"
#include "json/debug_quote.h"
#include "protocol/http/client.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace corvane::protocol {

using gateway::Error;

namespace {

// The value of `count` hex digits of `text` from `at`, when they are all there.
std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t at, std::size_t count) noexcept {
  if (at + count > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto digit = text::hex_digit(text[at + i]);
    if (!digit) return std::nullopt;
    value = value * 16 + *digit;
  }
  return value;
}

// The bytes one escape of a quoted text stands for, and how much of the text it takes.
struct Escape {
  std::string bytes;
  std::size_t taken = 0;
};

// A JSON string escape at `at` (a backslash), a surrogate pair taken whole.
std::optional<Escape> json_escape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return std::nullopt;
  switch (text[at + 1]) {
    case '"': return Escape{"\"", 2};
    case '\\': return Escape{"\\", 2};
    case '/': return Escape{"/", 2};
    case 'b': return Escape{"\b", 2};
    case 'f': return Escape{"\f", 2};
    case 'n': return Escape{"\n", 2};
    case 'r': return Escape{"\r", 2};
    case 't': return Escape{"\t", 2};
    case 'u': break;
    default: return std::nullopt;
  }
  auto first = hex_at(text, at + 2, 4);
  if (!first || (*first >= 0xdc00 && *first <= 0xdfff)) return std::nullopt;
  Escape escape;
  if (*first < 0xd800 || *first > 0xdbff) {
    text::append_utf8(*first, escape.bytes);
    escape.taken = 6;
    return escape;
  }
  if (at + 12 > text.size() || text[at + 6] != '\\' || text[at + 7] != 'u') return std::nullopt;
  auto second = hex_at(text, at + 8, 4);
  if (!second || *second < 0xdc00 || *second > 0xdfff) return std::nullopt;
  text::append_utf8(0x10000 + ((*first - 0xd800) << 10) + (*second - 0xdc00), escape.bytes);
  escape.taken = 12;
  return escape;
}

// A form body's percent escape at `at` (a "%").
std::optional<Escape> percent_escape(std::string_view text, std::size_t at) {
  auto value = hex_at(text, at + 1, 2);
  if (!value) return std::nullopt;
  return Escape{std::string(1, static_cast<char>(*value)), 3};
}

// How many bytes of `text` from `at` spell `secret` with escapes, or 0 when
// they do not. A byte that does not start an escape stands for itself; in a
// form body "+" stands for a space as well as for itself.
std::size_t escaped_match(std::string_view text, std::size_t at, std::string_view secret, Quoting quoting) {
  const bool form = quoting == Quoting::JsonOrForm;
  std::size_t i = at;
  std::size_t matched = 0;
  while (matched < secret.size()) {
    if (i >= text.size()) return 0;
    std::optional<Escape> escape;
    if (text[i] == '\\') escape = json_escape(text, i);
    if (form && text[i] == '%') escape = percent_escape(text, i);
    if (escape) {
      if (secret.substr(matched, escape->bytes.size()) != escape->bytes) return 0;
      matched += escape->bytes.size();
      i += escape->taken;
      continue;
    }
    const char wanted = secret[matched];
    if (text[i] != wanted && !(form && text[i] == '+' && wanted == ' ')) return 0;
    ++matched;
    ++i;
  }
  return i - at;
}

std::string redact_one(std::string text, std::string_view secret, Quoting quoting) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t span = 0;
    if (text.compare(i, secret.size(), secret) == 0) {
      span = secret.size();
    } else if (c == secret.front() || c == '\\' ||
               (quoting == Quoting::JsonOrForm && (c == '%' || c == '+'))) {
      span = escaped_match(text, i, secret, quoting);
    }
    if (span == 0) {
      ++i;
      continue;
    }
    if (out.empty()) out.reserve(text.size());
    out.append(text, copied, i - copied);
    out += kRedacted;
    i += span;
    copied = i;
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

}  // namespace

void Secrets::add(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return;
  const auto keep = [&](std::string_view spelling) {
    if (std::ranges::find(secrets_, spelling) == secrets_.end()) secrets_.emplace_back(spelling);
  };
  keep(secret);
  // A decode error quotes the string it refused, escaped as messages quote
  // values; a secret the provider echoed inside it leaves in that spelling.
  std::string quoted;
  json::write_debug_quoted(secret, quoted);
  keep(std::string_view(quoted).substr(1, quoted.size() - 2));
}

void Secrets::add_user_info(std::string_view user_info) {
  if (user_info.empty()) return;
  const std::size_t colon = user_info.find(':');
  const std::string_view password = colon == std::string_view::npos ? "" : user_info.substr(colon + 1);
  const std::string pair = text::percent_decoded(user_info);
  const std::string decoded_password = text::percent_decoded(password);
  // libcurl decodes both halves, then sends "Basic " and base64 of "user:password".
  const std::string plain = text::percent_decoded(user_info.substr(0, colon)) + ":" + decoded_password;
  std::string token(4 * ((plain.size() + 2) / 3) + 1, '\0');
  token.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(token.data()),
                                                        reinterpret_cast<const unsigned char*>(plain.data()),
                                                        static_cast<int>(plain.size()))));
  // A peer may echo the token without its padding.
  const std::string_view unpadded = std::string_view(token).substr(0, token.find_last_not_of('=') + 1);
  // The pairs first: once a password is replaced, its pair no longer reads
  // whole; the padded token before its unpadded head.
  const std::string_view spellings[] = {user_info, pair, password, decoded_password, token, unpadded};
  for (std::string_view secret : spellings) add(secret);
}

void Secrets::add_sent_with(const http::Client& http, std::string_view url) {
  const http::Client::UserInfo sent = http.user_info(url);
  add_user_info(sent.server);
  add_user_info(sent.proxy);
}

std::string Secrets::redact(std::string text) const {
  for (const std::string& secret : secrets_) text = redact_one(std::move(text), secret, quoting_);
  return text;
}

Error Secrets::redact(Error error) const {
  if (secrets_.empty()) return error;
  const auto attempts = [&](const std::vector<gateway::Attempt>& tried) {
    std::vector<gateway::Attempt> out;
    out.reserve(tried.size());
    for (const gateway::Attempt& attempt : tried) out.push_back({attempt.model, redact(attempt.error)});
    return out;
  };
  return std::visit(
      gateway::Visitor{
          [&](const Error::InvalidInput& p) -> Error { return Error::InvalidInput{redact(p.detail)}; },
          [&](const Error::CredentialResolution& p) -> Error {
            return Error::CredentialResolution{p.provider, redact(p.detail)};
          },
          [&](const Error::Network& p) -> Error {
            return Error::Network{p.provider, {p.source.code, redact(p.source.description)}};
          },
          [&](const Error::Decode& p) -> Error {
            return Error::Decode{p.provider, redact(p.detail)};
          },
          [&](const Error::Internal& p) -> Error { return Error::Internal{redact(p.detail)}; },
          [&](const Error::InvalidRoster& p) -> Error { return Error::InvalidRoster{redact(p.detail)}; },
          [&]<Error::Kind K>(const Error::ProviderFailure<K>& p) -> Error {
            gateway::ProviderError reply = *p.error;
            reply.message = redact(std::move(reply.message));
            for (auto* text : {&reply.error_type, &reply.code, &reply.request_id}) {
              if (*text) **text = redact(std::move(**text));
            }
            return Error::ProviderFailure<K>(std::move(reply));
          },
          [&](const Error::CandidatesExhausted& p) -> Error {
            return Error::CandidatesExhausted{p.chain, attempts(p.attempts)};
          },
          [&](const Error::DeadlineExceeded& p) -> Error {
            return Error::DeadlineExceeded{attempts(p.attempts)};
          },
          // The rest carry names and fixed texts only; `error` is not read again.
          [&](const auto&) { return std::move(error); },
      },
      error.payload());
}

}  // namespace corvane::protocol
