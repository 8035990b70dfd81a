#include "protocol/redact.h"

#include <utility>

namespace corvane::protocol {

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::size_t at = text.find(secret);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (at != std::string::npos) {
    out.append(text, copied, at - copied);
    out.append(kRedacted);
    copied = at + secret.size();
    at = text.find(secret, copied);
  }
  out.append(text, copied);
  return out;
}

gateway::Error redact_decode_detail(gateway::Error error, std::string_view secret) {
  const auto* decode = error.get_if<gateway::Error::Decode>();
  if (decode == nullptr || secret.empty()) return error;
  return gateway::Error::Decode{decode->provider, redact_secret(decode->detail, secret)};
}

}  // namespace corvane::protocol
