// What the HTTP benchmarks share: a server of their own in a child process,
// so that the CPU they count is the client's alone, and that CPU.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace corvane::bench {

// This process's CPU time so far, user and system, in seconds.
inline double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs a server made by `make` in a child process (forked before any thread
// starts), after `in_child` there; the child's process id and the server's port.
template <class Make, class InChild>
std::pair<pid_t, unsigned short> serve_in_child(Make make, InChild in_child) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    in_child();
    auto server = make();
    const unsigned short port = server->port();
    if (::write(fds[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  unsigned short port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
  ::close(fds[0]);
  return {pid, port};
}

template <class Make>
std::pair<pid_t, unsigned short> serve_in_child(Make make) {
  return serve_in_child(std::move(make), [] {});
}

}  // namespace corvane::bench
