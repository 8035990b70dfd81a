// Small builders shared by the error tests.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/types/error.h"

namespace corvane::gateway {

inline ProviderError provider_reply(std::string provider, std::uint16_t status, std::string message) {
  ProviderError e;
  e.provider = std::move(provider);
  e.status = status;
  e.message = std::move(message);
  return e;
}

}  // namespace corvane::gateway
