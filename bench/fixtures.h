// What the benchmarks share: their inputs, and room for many connections.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Room for `connections` loopback connections, both ends in this process, plus files and slack:
// raises the soft limit on open files, and the hard one where the process may (as root).
inline void raise_file_limit(int connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = 2 * static_cast<rlim_t>(connections) + 1024;
  if (limit.rlim_max < wanted) limit.rlim_max = wanted;
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(wanted, limit.rlim_max));
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  // Not allowed to raise the hard limit: go as far as it lets us.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "could not raise the open-file limit: %s\n", std::strerror(errno));
  }
}

}  // namespace corvane::bench
