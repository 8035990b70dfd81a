// What descriptors this process holds, for tests of the connections a client
// keeps, and a way to run out of them.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvane::testing {

// Every descriptor this process holds.
inline std::size_t open_descriptors() {
  std::size_t open = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return SIZE_MAX;
  while (const dirent* entry = ::readdir(dir)) open += entry->d_name[0] != '.';
  ::closedir(dir);
  return open - 1;  // the directory's own
}

// The TCP sockets this process holds open, or only those connected to port
// `to` (libcurl's own wake-up socket pairs are not TCP).
inline std::size_t open_connections(std::optional<std::uint16_t> to = std::nullopt) {
  std::set<std::string> tcp;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      std::string remote;  // the third column: address:port, in hexadecimal
      for (int i = 0; i < 10 && fields >> field; ++i) {
        if (i == 2) remote = field;
      }
      if (to && std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) != *to) continue;
      tcp.insert("socket:[" + field + "]");  // the tenth column: the inode
    }
  }
  std::size_t open = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return SIZE_MAX;
  while (const dirent* entry = ::readdir(dir)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && tcp.contains(target)) ++open;
  }
  ::closedir(dir);
  return open;
}

// Whether a test may run this process out of descriptors. The undefined
// behaviour sanitizer checks the object of a virtual call (one it has not
// seen lately) through a pipe it opens, and reports the object as invalid
// whenever it cannot open one.
#ifdef CORVANE_UNDEFINED_SANITIZER
inline constexpr bool kMayRunOutOfDescriptors = false;
#else
inline constexpr bool kMayRunOutOfDescriptors = true;
#endif

// Lowers this process's descriptor limit to the lowest number free: every
// number below it is taken, so the next descriptor opened fails until one
// is closed. For a child test only. The limit is as it was again once the
// result goes, so that what the test checks afterwards can open files.
class UsedUpDescriptors {
 public:
  UsedUpDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    const int lowest_free = ::dup(0);
    EXPECT_GE(lowest_free, 0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    const rlimit limit{static_cast<rlim_t>(lowest_free), before_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  UsedUpDescriptors(const UsedUpDescriptors&) = delete;
  UsedUpDescriptors& operator=(const UsedUpDescriptors&) = delete;
  ~UsedUpDescriptors() { ::setrlimit(RLIMIT_NOFILE, &before_); }

 private:
  rlimit before_{};
};

[[nodiscard]] inline UsedUpDescriptors use_up_descriptors() { return {}; }

}  // namespace corvane::testing
