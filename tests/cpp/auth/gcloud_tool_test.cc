// Running the gcloud tool: a run given up on ends the tool, whatever the
// tool was doing, and whatever the tool started ends with its run.
#include "auth/gcloud_tool.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include "auth/auth_testing.h"
#include "auth/credential.h"
#include "auth/gcp_token_source.h"
#include "runtime/async.h"
#include "support/child_process.h"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;

// A process that still runs: one that is gone, or a zombie nobody reaped
// (a child orphaned to an init that does not reap), does not.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// A directory of its own for a test, removed with it.
struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("corvane-gcloud-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A script standing for the tool: it starts a helper in the background, as
// the real tool's script starts its interpreter, notes its own id and the
// helper's, then does `then`.
std::string write_tool(const std::filesystem::path& dir, const std::string& then) {
  const std::string tool = (dir / "gcloud").string();
  const std::string notes = dir.string();
  std::ofstream(tool) << "#!/bin/sh\nsleep 30 >/dev/null 2>&1 &\necho $! > " << notes << "/helper.new && mv " << notes
                      << "/helper.new " << notes << "/helper\necho $$ > " << notes << "/tool.new && mv " << notes
                      << "/tool.new " << notes << "/tool\n"
                      << then << "\n";
  ::chmod(tool.c_str(), 0755);
  return tool;
}

// The id noted in `file`, once the tool has noted it.
pid_t noted(const std::filesystem::path& file) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  pid_t pid = 0;
  while (!(std::ifstream(file) >> pid) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  return pid;
}

// Whether the tool and the helper it started are both gone within a few
// seconds (a guard against a hang, not a timing).
void expect_both_gone(const std::filesystem::path& dir) {
  for (const char* name : {"tool", "helper"}) {
    const pid_t pid = noted(dir / name);
    ASSERT_GT(pid, 0) << "the tool did not note its " << name;
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (running(pid) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(pid)) << "the " << name << " " << pid << " still runs";
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

// A tool that has closed its output and runs on is killed when the call
// waiting for it gives up, as one still writing is: no tool is left running,
// and the blocking pool (four threads) is not used up by runs nobody waits for.
TEST(GcloudTool, AToolThatClosedItsOutputIsKilledWhenItsCallGivesUp) {
  const TempDir dir;
  const std::string pid_file = (dir.path / "pid").string();
  const std::string tool = (dir.path / "gcloud").string();
  std::ofstream(tool) << "#!/bin/sh\necho $$ > " << pid_file << ".new && mv " << pid_file << ".new "
                      << pid_file << "\nexec sleep 20 >/dev/null\n";
  ::chmod(tool.c_str(), 0755);
  const auto provider = gcloud_tool(tool);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove(pid_file);
    auto given_up = runtime::block_on(runtime::with_timeout(provider->access_token(""), 300ms));
    ASSERT_TRUE(given_up);
    EXPECT_FALSE(*given_up);
    pid_t pid = 0;
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!(std::ifstream(pid_file) >> pid) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0) << "the tool did not run";
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0) << "the tool " << pid << " still runs";
  }
}

// A tool that printed its token and exited is done, though a helper it left
// in the background holds its output open: its answer is what it wrote, and
// the helper ends with the run.
TEST(GcloudTool, AToolThatExitedIsDoneThoughWhatItStartedHoldsItsOutput) {
  const TempDir dir;
  const std::string tool = write_tool(
      dir.path, "sleep 30 &\necho '{\"credential\":{\"access_token\":\"gc-1\",\"token_expiry\":"
                "\"2030-01-02T03:04:05Z\"}}'\nexit 0");
  auto ran = runtime::block_on(gcloud_tool(tool, 5s)->access_token(""));
  ASSERT_TRUE(ran);
  ASSERT_TRUE(*ran) << ran->error();
  EXPECT_EQ((*ran)->token, "gc-1");
  expect_both_gone(dir.path);
}

runtime::Async<AccessTokenProviderResult> discover_tool(std::string path) { co_return gcloud_tool(std::move(path)); }

// Whatever the tool started ends with its run, however the run ends.
TEST(GcloudTool, WhatTheToolStartedEndsWithItsRun) {
  const std::string token_json =
      R"(echo '{"credential":{"access_token":"gc-1","token_expiry":"2030-01-02T03:04:05Z"}}')";
  struct Case {
    const char* how;
    std::string then;  // what the tool does once it has started its helper
    std::function<void(const std::string& tool, const std::filesystem::path& dir)> run;
  };
  const Case cases[] = {
      {"its call gives up", "exec sleep 30",
       [](const std::string& tool, const std::filesystem::path&) {
         auto given_up = runtime::block_on(runtime::with_timeout(gcloud_tool(tool)->access_token(""), 300ms));
         ASSERT_TRUE(given_up);
         EXPECT_FALSE(*given_up);
       }},
      {"it runs past its own limit", "exec sleep 30",
       [](const std::string& tool, const std::filesystem::path&) {
         auto ran = runtime::block_on(gcloud_tool(tool, 300ms)->access_token(""));
         ASSERT_TRUE(ran);
         ASSERT_FALSE(*ran);
         EXPECT_EQ(ran->error(), "the gcloud tool did not finish within 300 milliseconds");
       }},
      {"it prints a token and exits", token_json,
       [](const std::string& tool, const std::filesystem::path&) {
         auto ran = runtime::block_on(gcloud_tool(tool)->access_token(""));
         ASSERT_TRUE(ran);
         ASSERT_TRUE(*ran) << ran->error();
         EXPECT_EQ((*ran)->token, "gc-1");
       }},
      {"its credential is dropped", "exec sleep 30",
       [](const std::string& tool, const std::filesystem::path& dir) {
         auto clock = std::make_shared<testing::FakeClock>();
         std::optional<Credential> credential;
         credential.emplace(std::make_shared<GcpTokenSource>([tool] { return discover_tool(tool); }, clock), clock);
         auto waiting = runtime::spawn(runtime::shard_executor(0), credential->authorize(http::Request{}));
         ASSERT_GT(noted(dir / "tool"), 0);
         credential.reset();
         auto ended = std::move(waiting).wait();
         ASSERT_TRUE(ended);
         EXPECT_FALSE(*ended);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const TempDir dir;
    const std::string tool = write_tool(dir.path, c.then);
    c.run(tool, dir.path);
    expect_both_gone(dir.path);
  }
}

// Runs that hang, more than the blocking pool has threads, leave it free for
// the work of every other caller: another run of the tool, reading a file.
TEST(GcloudTool, RunsThatHangLeaveTheBlockingPoolFree) {
  const TempDir hung_dir;
  const auto hung = gcloud_tool(write_tool(hung_dir.path, "exec sleep 30"), 60s);
  std::vector<runtime::Task<std::expected<AccessToken, std::string>>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(runtime::spawn(runtime::pick_shard(), hung->access_token("")));
  ASSERT_GT(noted(hung_dir.path / "tool"), 0);
  std::this_thread::sleep_for(200ms);  // all started
  const TempDir fast_dir;
  const auto fast = gcloud_tool(
      write_tool(fast_dir.path,
                 R"(echo '{"credential":{"access_token":"fast-1","token_expiry":"2030-01-02T03:04:05Z"}}')"),
      60s);
  auto checks = std::async(std::launch::async, [&] {
    const auto read = runtime::block_on(runtime::run_blocking([] { return 7; }));
    auto token = runtime::block_on(fast->access_token(""));
    return read && *read == 7 && token && *token && (*token)->token == "fast-1";
  });
  const bool served = checks.wait_for(10s) == std::future_status::ready;
  for (auto& run : runs) run.cancel();  // their tools end as they go
  for (auto& run : runs) (void)std::move(run).wait();
  ASSERT_TRUE(served) << "the other work waited behind the hung runs";
  EXPECT_TRUE(checks.get());
}

// Run in a child process: starts a run of the tool named by
// CORVANE_TEST_GCLOUD and leaves while it goes on, the way CORVANE_TEST_EXIT
// names: "exit", "_exit" (nothing runs) or "kill" (SIGKILL).
TEST(GcloudToolChild, DISABLED_ExitsWhileARunGoesOn) {
  const char* tool = std::getenv("CORVANE_TEST_GCLOUD");  // NOLINT(concurrency-mt-unsafe)
  const char* how = std::getenv("CORVANE_TEST_EXIT");     // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(tool, nullptr);
  ASSERT_NE(how, nullptr);
  const auto provider = gcloud_tool(tool);
  auto run = runtime::spawn(runtime::shard_executor(0), provider->access_token(""));
  ASSERT_GT(noted(std::filesystem::path(tool).parent_path() / "tool"), 0);
  if (std::string_view(how) == "_exit") ::_exit(0);
  if (std::string_view(how) == "kill") ::kill(::getpid(), SIGKILL);
  std::exit(0);  // NOLINT(concurrency-mt-unsafe)
}

// However the process ends, what its runs started ends with it: exit runs the
// exit handlers, while _exit and SIGKILL run nothing at all.
TEST(GcloudTool, TheProcessEndingEndsWhatItsRunsStarted) {
  for (const char* how : {"exit", "_exit", "kill"}) {
    SCOPED_TRACE(how);
    const TempDir dir;
    const std::string tool = write_tool(dir.path, "exec sleep 30");
    const auto end = corvane::testing::run_child_tests("GcloudToolChild.DISABLED_ExitsWhileARunGoesOn",
                                                       {{"CORVANE_TEST_GCLOUD", tool}, {"CORVANE_TEST_EXIT", how}});
    if (std::string_view(how) == "kill") {
      EXPECT_TRUE(!end.exited && end.signal == SIGKILL) << "the child ended otherwise than killed";
    } else {
      EXPECT_TRUE(end.ok()) << (end.exited ? "exit code " + std::to_string(end.code)
                                           : "signal " + std::to_string(end.signal));
    }
    expect_both_gone(dir.path);
  }
}

}  // namespace
}  // namespace corvane::auth
