// Running the gcloud tool: a run given up on ends the tool, whatever the
// tool was doing.
#include "auth/gcloud_tool.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/async.h"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;

// A tool that has closed its output and runs on is killed when the call
// waiting for it gives up, as one still writing is: no tool is left running,
// and the blocking pool (four threads) is not used up by runs nobody waits for.
TEST(GcloudTool, AToolThatClosedItsOutputIsKilledWhenItsCallGivesUp) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-gcloud-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string pid_file = (dir / "pid").string();
  const std::string tool = (dir / "gcloud").string();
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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::auth
