// Runs tests of this same binary in a child process, for behaviour that ends
// or changes the whole process (exit, stopping the shared runtime, the
// processor mask read once at start).
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace corvane::testing {

// How a child ended: its exit code, or the signal that ended it.
struct ChildEnd {
  bool exited = false;
  int code = -1;    // when exited
  int signal = 0;   // when ended by a signal

  [[nodiscard]] bool ok() const { return exited && code == 0; }
};

// Runs the disabled tests matching `filter` in a child with `extra` added to
// the environment, and waits for it to end.
inline ChildEnd run_child_tests(const std::string& filter,
                                const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests",
                                   "--gtest_brief=1"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return {};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {false, -1, WTERMSIG(status)};
  return {};
}

}  // namespace corvane::testing
