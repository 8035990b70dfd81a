// Joining texts into one string.
#pragma once

#include <string>
#include <string_view>

namespace corvane::text {

// The parts one after another, the result sized once. Messages are built with
// this rather than chains of `+`, which GCC 12 at -O3 misreads as overlapping
// copies (a false -Wrestrict).
template <typename... Parts>
[[nodiscard]] std::string concat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ... + 0));
  (out.append(std::string_view(parts)), ...);
  return out;
}

}  // namespace corvane::text
