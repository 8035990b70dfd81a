// A fork made while other threads are inside libcurl or OpenSSL: the child
// never finds a lock of theirs held. The HTTPS calls' handshakes keep
// OpenSSL's process-wide locks busy on every shard while the process forks
// again and again, and each child makes a call of its own, which must end
// within a bound. The server runs in a process of its own, so that its
// handshakes take no lock in this one.
//
// Every test here forks while the runtime's threads run: the sanitizer
// builds skip them, saying why (see support/fork_under_sanitizer.h).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/http/client.h"
#include "runtime/async.h"
#include "support/fork_under_sanitizer.h"
#include "support/tls_server.h"

extern char** environ;

namespace corvane {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TlsServer;

// The descriptor on which the server process reports its port and the
// certificate file to trust.
constexpr int kReportFd = 3;

// A TLS server that closes each connection after its reply, so that every
// call makes a new handshake, run by this binary in a process of its own
// until its standard input ends.
class ServerProcess {
 public:
  ServerProcess() {
    int report[2];
    int control[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control[0], 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
    std::string filter = "--gtest_filter=LibraryCallsServer.DISABLED_Serve";
    std::string also = "--gtest_also_run_disabled_tests";
    std::string brief = "--gtest_brief=1";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), also.data(), brief.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, exe, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    ::close(control[0]);
    control_ = control[1];
    if (spawned != 0) {
      pid_ = -1;
      ::close(report[0]);
      return;
    }
    std::string line;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(report[0]);
    std::istringstream in(line);
    in >> port_ >> ca_file_;
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  [[nodiscard]] bool up() const { return port_ != 0 && !ca_file_.empty(); }
  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  [[nodiscard]] const std::string& ca_file() const { return ca_file_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  unsigned port_ = 0;
  std::string ca_file_;
};

TEST(LibraryCallsServer, DISABLED_Serve) {
  TlsServer server(TlsServer::Reply::OkThenClose);
  const std::string report = std::to_string(server.port()) + " " + corvane::testing::loopback_ca_file() + "\n";
  ASSERT_EQ(::write(kReportFd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
}

runtime::Executor shard(std::size_t i) { return runtime::shard_executor(i % runtime::shard_count()); }

runtime::Async<std::string> call(std::shared_ptr<http::Client> client, std::string url) {
  auto response = co_await client->send(http::Request{http::Method::Post, std::move(url), {}, "{}"});
  if (!response) co_return "send: " + response.error().message;
  auto body = co_await response->read_to_end();
  if (!body) co_return "body: " + body.error().message;
  co_return std::to_string(response->status()) + " " + *body;
}

// Calls `url` one after another until `stop`, counting those that did not
// answer "200 ok".
runtime::Async<void> keep_calling(std::shared_ptr<http::Client> client, std::string url,
                                  std::shared_ptr<std::atomic<bool>> stop,
                                  std::shared_ptr<std::atomic<int>> failed) {
  while (!stop->load()) {
    const std::string got = co_await call(client, url);
    if (got != "200 ok") {
      if (failed->fetch_add(1) == 0) std::fprintf(stderr, "a parent's call: %s\n", got.c_str());
    }
  }
}

// The children: each makes one call and ends with 0 when it was answered.
// Each must end within `kChildBound` of the last fork, and is ended as hung
// otherwise.
constexpr int kForks = 40;
constexpr auto kChildBound = 30s;

TEST(LibraryCalls, AChildForkedWhileHandshakesRunMakesItsCall) {
  CORVANE_SKIP_FORK_UNDER_SANITIZER();
  ServerProcess server;
  ASSERT_TRUE(server.up());
  auto client = *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, server.ca_file());
  ASSERT_EQ(*runtime::block_on(call(client, server.url())), "200 ok");

  // New handshakes on every shard, several at once on each.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto failed = std::make_shared<std::atomic<int>>(0);
  std::vector<runtime::Task<void>> load;
  for (std::size_t i = 0; i < 6 * runtime::shard_count(); ++i) {
    load.push_back(runtime::spawn(shard(i), keep_calling(client, server.url(), stop, failed)));
  }
  std::this_thread::sleep_for(200ms);

  std::mt19937 random(7);
  std::vector<pid_t> children;
  for (int n = 0; n < kForks; ++n) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(120);  // whatever becomes of the parent
      auto got = runtime::block_on(call(client, server.url()));
      const bool ok = got && *got == "200 ok";
      if (!ok) std::fprintf(stderr, "child %d: %s\n", n, got ? got->c_str() : "the task failed");
      std::fflush(stderr);
      ::_exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 30));
  }
  stop->store(true);

  int hung = 0;
  int failing = 0;
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  for (const pid_t pid : children) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
      ++hung;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failing;
    }
  }
  for (auto& task : load) EXPECT_TRUE(std::move(task).wait());
  EXPECT_EQ(hung, 0) << "of " << kForks << " children, forked while handshakes ran";
  EXPECT_EQ(failing, 0) << "of " << kForks << " children";
  EXPECT_EQ(failed->load(), 0) << "of the parent's calls";
}

}  // namespace
}  // namespace corvane
