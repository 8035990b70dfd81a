// Inputs shared by the benchmarks.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace corvane::bench {

// A realistic ~100 KB chat-completions request: many turns, tool definitions,
// non-ASCII text and numbers (tests/fixtures/bench/make_request_100k.py).
inline const std::string& request_text() {
  static const std::string text = [] {
    std::ifstream file(CORVANE_SOURCE_DIR "/tests/fixtures/bench/request_100k.json", std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }();
  return text;
}

}  // namespace corvane::bench
