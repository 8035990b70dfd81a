// Loading a caller's roster file, with its baselines measured in the same run.
//
// 1. Scaling: a client on a roster file of 2,500 providers against one of
//    20,000 (one model each). Every check is linear, so the CPU ratio stays
//    near 8; goal: at most 10.
// 2. A client on a roster file of 100 providers of 5 models each (goal: at
//    most 5 ms), beside what the same file cost when the built-in text was
//    parsed again with it, and beside a client on the built-in roster alone.
// 3. A roster text of one huge key (4, 8, 16 and 32 MiB), refused for it:
//    loading is linear in the text's size, so 32 MiB costs about 8 times
//    4 MiB, where a quadratic step would make it 64 (goal: at most 16, room
//    for the caches a larger text misses); the refusal cites at most 1 KiB of
//    the key (goal: a message under 2 KiB).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "registry/check.h"
#include "registry/load.h"

namespace {

using namespace corvane;

double thread_cpu_seconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) std::abort();
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The median CPU time of `runs` calls.
double median_cpu(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = thread_cpu_seconds();
    work();
    times.push_back(thread_cpu_seconds() - start);
  }
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[static_cast<std::size_t>(runs / 2)];
}

std::string roster_text(int providers, int models) {
  std::string out = "providers:\n";
  for (int p = 0; p < providers; ++p) {
    const std::string name = "bench" + std::to_string(p);
    out += "  " + name + ":\n    base_url: http://127.0.0.1:" + std::to_string(8000 + p % 1000) +
           "/v1\n    env_api_key: KEY_" + std::to_string(p) + "\n    models:\n";
    for (int m = 0; m < models; ++m) {
      out += "      " + name + "/model-" + std::to_string(m) +
             ":\n        supported_apis:\n          - {api: openai_compat_chat_completions}\n"
             "          - {api: openai_compat_chat_completions_stream}\n";
    }
  }
  return out;
}

std::string write_roster(const std::string& text, int providers) {
  const auto file =
      std::filesystem::temp_directory_path() /
      ("corvane-roster-bench-" + std::to_string(::getpid()) + "-" + std::to_string(providers) + ".yaml");
  std::ofstream(file, std::ios::binary) << text;
  return file.string();
}

std::optional<std::string> no_env(const char*) { return std::nullopt; }

void build_client(const std::string& path) {
  ClientConfig config;
  config.specs_path = path;
  auto client = Client::create(std::move(config), no_env);
  if (!client) {
    std::fprintf(stderr, "the client did not build: %s\n", client.error().to_string().c_str());
    std::exit(1);
  }
}

void scaling() {
  const int small = 2'500;
  const int large = 20'000;
  const std::string small_path = write_roster(roster_text(small, 1), small);
  const std::string large_path = write_roster(roster_text(large, 1), large);
  // Each size once before it is timed: the built-in roster is loaded once per
  // process, and the heap has grown to what the size needs.
  build_client(small_path);
  const double t_small = median_cpu(9, [&] { build_client(small_path); });
  build_client(large_path);
  const double t_large = median_cpu(5, [&] { build_client(large_path); });
  const double ratio = t_large / t_small;
  std::printf("roster scaling: %d providers %.1f ms, %d providers %.1f ms: CPU ratio %.2f (goal <= 10: %s)\n",
              small, t_small * 1e3, large, t_large * 1e3, ratio, ratio <= 10 ? "met" : "NOT met");
  std::filesystem::remove(small_path);
  std::filesystem::remove(large_path);
}

void hundred_providers() {
  const std::string text = roster_text(100, 5);
  const std::string path = write_roster(text, 100);
  build_client(path);
  const double with_file = median_cpu(200, [&] { build_client(path); });
  // The baseline: the built-in text parsed again beside the file, then checked.
  const double both_texts = median_cpu(200, [&] {
    const registry::RosterSource sources[] = {{"specs.yaml", registry::builtin_specs_yaml()}, {path, text}};
    auto loaded = registry::load_registry(sources);
    if (!loaded || registry::check_roster_file(loaded->registry, path)) std::exit(1);
  });
  const double builtin_only = median_cpu(200, [] {
    auto client = Client::create({}, no_env);
    if (!client) std::exit(1);
  });
  std::printf(
      "Client() with a 100-provider roster file: %.2f ms (goal <= 5 ms: %s); the same file parsed with the "
      "built-in text and checked, without the client: %.2f ms; a client on the built-in roster alone: %.3f "
      "ms\n",
      with_file * 1e3, with_file <= 5e-3 ? "met" : "NOT met", both_texts * 1e3, builtin_only * 1e3);
  std::filesystem::remove(path);
}

void huge_key() {
  double first = 0;
  double last = 0;
  std::size_t longest = 0;
  for (const std::size_t mib : {4, 8, 16, 32}) {
    const std::string text = std::string(mib << 20, 'k') + ": 1\n";
    const registry::RosterSource sources[] = {{"huge.yaml", text}};
    std::size_t message_bytes = 0;
    const double seconds = median_cpu(5, [&] {
      auto loaded = registry::load_registry(sources);
      if (loaded) std::exit(1);
      message_bytes = loaded.error().size();
    });
    if (first == 0) first = seconds;
    last = seconds;
    longest = std::max(longest, message_bytes);
    std::printf("a roster of one %zu MiB key: %.1f ms, a message of %zu bytes\n", mib, seconds * 1e3,
                message_bytes);
  }
  const double ratio = last / first;
  std::printf("one huge key, 32 MiB against 4 MiB: CPU ratio %.2f (goal <= 16: %s); longest message %zu bytes "
              "(goal < 2048: %s)\n",
              ratio, ratio <= 16 ? "met" : "NOT met", longest, longest < 2048 ? "met" : "NOT met");
}

}  // namespace

int main() {
  scaling();
  hundred_providers();
  huge_key();
  return 0;
}
