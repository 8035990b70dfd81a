// Mock scripts for streamed bodies, and matching what a stream reader gave
// against what it should have. Shared by the tests of both stream readers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/types/error.h"

namespace corvane::protocol::testing {

// `text` as a JSON string.
inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A script streaming `items` as HTTP chunks (an item starting with "{" is a
// chunk object as the mock reads it, any other a text), ending as `end` says.
inline std::string chunks(std::initializer_list<std::string> items, std::string_view end = "complete") {
  std::string out = R"({"chunks": [)";
  bool first = true;
  for (const std::string& item : items) {
    if (!first) out += ",";
    first = false;
    out += item[0] == '{' ? item : json_string(item);
  }
  return out + R"(], "end": ")" + std::string(end) + "\"}";
}

inline std::string kind(gateway::Error::Kind k) { return std::to_string(static_cast<int>(k)); }

// Equal item by item; an expected item ending in "*" matches any text that
// starts with what precedes it (the HTTP client's own wording follows).
inline bool matches(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
  if (got.size() != expected.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& want = expected[i];
    const bool prefix = !want.empty() && want.back() == '*';
    if (prefix ? got[i].rfind(want.substr(0, want.size() - 1), 0) != 0 : got[i] != want) return false;
  }
  return true;
}

}  // namespace corvane::protocol::testing
