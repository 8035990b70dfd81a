// Feeds arbitrary text to the JSON reader: it must never crash, a refusal must
// carry its position, and whatever it reads must come back as the same value
// (same number forms included) after writing and reading again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = parse(text);
  if (!value) {
    if (!value.error().position) std::abort();
    return 0;
  }
  const std::string written = to_string(*value);
  const auto again = parse(written);
  if (!again || *again != *value) std::abort();
  if (to_string(*again) != written) std::abort();
  return 0;
}
