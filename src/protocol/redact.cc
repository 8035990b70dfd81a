#include "protocol/redact.h"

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

}  // namespace corvane::protocol
