// A fork made while other threads are inside libcurl or OpenSSL: the child
// never finds a lock of theirs held. The gate itself first (a fork waits for
// each thread inside a LibraryCall, keeps it out until done, and never waits
// for the thread that forks); then HTTPS calls whose handshakes, and their
// pools' loads of a trust store, keep OpenSSL's process-wide locks busy on
// every shard while the process forks again and again, each child making a
// call of its own, which must end within a bound. The server runs in a
// process of its own, so that its handshakes take no lock in this one.
//
// Every test here forks while other threads run: the sanitizer builds skip
// them, saying why (see support/fork_under_sanitizer.h).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/http/client.h"
#include "runtime/async.h"
#include "runtime/library_calls.h"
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
  auto request = http::Request{http::Method::Post, std::move(url), {}, "{}"};  // named first: GCC 12 frees a braced temporary in a co_await twice
  auto response = co_await client->send(std::move(request));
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

// A trust store as a deployment has one: the system's roots and the test
// server's certificate. Each new pool loads it, taking OpenSSL's locks for
// every certificate, as each new connection's handshake takes them too.
std::string bundle_with(const std::string& ca_file) {
  std::string bundle = ::testing::TempDir() + "library_calls_bundle.pem";
  std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", ca_file.c_str()}) {
    std::ifstream in(path, std::ios::binary);
    out << in.rdbuf() << "\n";
  }
  return bundle;
}

// Each round starts a client afresh, its calls' first handshakes and their
// trust stores' loads on every shard at once, then settles into new
// handshakes, each call on a new connection; the process forks during both.
// Each child makes one call and ends with 0 when it was answered; each must
// end within `kChildBound` of the round's last fork, and is ended as hung
// otherwise.
constexpr int kRounds = 20;
constexpr int kForksPerRound = 5;
constexpr auto kChildBound = 30s;

TEST(LibraryCalls, AChildForkedWhileHandshakesRunMakesItsCall) {
  CORVANE_SKIP_FORK_UNDER_SANITIZER();
  ServerProcess server;
  ASSERT_TRUE(server.up());
  const std::string bundle = bundle_with(server.ca_file());
  std::mt19937 random(7);
  int hung = 0;
  int failing = 0;
  int forks = 0;
  auto failed = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < kRounds; ++round) {
    auto client = *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, bundle);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<runtime::Task<void>> load;
    for (std::size_t i = 0; i < 8 * runtime::shard_count(); ++i) {
      load.push_back(runtime::spawn(shard(i), keep_calling(client, server.url(), stop, failed)));
    }
    std::vector<pid_t> children;
    for (int n = 0; n < kForksPerRound; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(120);  // whatever becomes of the parent
        auto got = runtime::block_on(call(client, server.url()));
        const bool ok = got && *got == "200 ok";
        if (!ok) std::fprintf(stderr, "child: %s\n", got ? got->c_str() : "the task failed");
        std::fflush(stderr);
        ::_exit(ok ? 0 : 1);
      }
      ASSERT_GT(pid, 0);
      children.push_back(pid);
      ++forks;
    }
    stop->store(true);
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
  }
  ::unlink(bundle.c_str());
  EXPECT_EQ(hung, 0) << "of " << forks << " children, forked while handshakes ran";
  EXPECT_EQ(failing, 0) << "of " << forks << " children";
  EXPECT_EQ(failed->load(), 0) << "of the parent's calls";
}

// ---------------------------------------------------------------------------
// The gate itself, with threads that hold it as libcurl's would: a fork
// waits for each thread inside a LibraryCall and keeps it out until the fork
// is done, so the child's copy of memory never shows one inside; a thread
// that forks from inside one does not wait for itself, on a shard or off.

// Ends the process, saying why, if `done` is not set within `bound`: a fork
// that waits for good would otherwise hang the test binary.
class Watchdog {
 public:
  explicit Watchdog(const char* what, std::chrono::seconds bound = 60s)
      : thread_([this, what, bound] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, bound, [this] { return done_; })) {
            std::fprintf(stderr, "%s: still waiting after %llds\n", what, static_cast<long long>(bound.count()));
            std::_Exit(2);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// Forks, and in the child runs `child` and ends with its verdict (0: right);
// the child's exit code, or -1 when it did not exit.
template <class Child>
int fork_and_check(Child child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LibraryCalls, AForkWaitsForEachThreadInsideAndKeepsItOutUntilDone) {
  CORVANE_SKIP_FORK_UNDER_SANITIZER();
  const Watchdog watchdog("forks beside threads inside library calls");
  // Threads entering and leaving as fast as they can, on shards and off:
  // each marks itself inside only while it holds the gate.
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::atomic<long> entered{0};
  auto churn = [&] {
    while (!stop.load()) {
      const runtime::LibraryCall in;
      inside.fetch_add(1);
      for (int spin = 0; spin < 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      inside.fetch_sub(1);
      entered.fetch_add(1);
    }
  };
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) others.emplace_back(churn);
  std::vector<runtime::Task<void>> on_shards;
  for (std::size_t i = 0; i < runtime::shard_count(); ++i) {
    on_shards.push_back(runtime::spawn(shard(i), [](std::function<void()> run) -> runtime::Async<void> {
      run();
      co_return;
    }(churn)));
  }
  int seen_inside = 0;
  for (int n = 0; n < 100; ++n) {
    const long before = entered.load();
    while (entered.load() < before + 10) std::this_thread::yield();  // all still churning
    if (fork_and_check([&] { return inside.load() == 0 ? 0 : 1; }) != 0) ++seen_inside;
  }
  stop.store(true);
  for (auto& thread : others) thread.join();
  for (auto& task : on_shards) EXPECT_TRUE(std::move(task).wait());
  EXPECT_EQ(seen_inside, 0) << "of 100 children found a thread of the parent inside a library call";
}

TEST(LibraryCalls, AThreadForksFromInsideOneWithoutWaitingForItself) {
  CORVANE_SKIP_FORK_UNDER_SANITIZER();
  const Watchdog watchdog("a fork from inside a library call");
  std::thread beside;
  {
    // Off the runtime, nested, and beside another thread inside one (or
    // waiting to enter, should it share this thread's lane).
    const runtime::LibraryCall outer;
    const runtime::LibraryCall inner;
    beside = std::thread([] {
      const runtime::LibraryCall in;
      std::this_thread::sleep_for(50ms);
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fork_and_check([] { return 0; }), 0);
  }
  beside.join();
  // On a shard, as from one of libcurl's callbacks.
  auto forked = runtime::block_on(shard(0), []() -> runtime::Async<int> {
    const runtime::LibraryCall in;
    co_return fork_and_check([] {
      // The child's own call: its copy of the shard's lane is its own.
      const runtime::LibraryCall again;
      return 0;
    });
  }());
  ASSERT_TRUE(forked);
  EXPECT_EQ(*forked, 0);
}

}  // namespace
}  // namespace corvane
