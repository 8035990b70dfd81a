// Building a client: a second client on the built-in roster (the roster is
// parsed once per process, so this is the HTTP client and the credential
// table; goal: under 100 µs), and a client on a roster file of 100 providers
// of 5 models each, merged over the built-in roster and checked (goal: under
// 5 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/client.h"

namespace {

using namespace corvane;

std::optional<std::string> bench_env(const char* name) {
  if (std::string_view(name) == "OPENAI_API_KEY") return std::string("sk-bench");
  return std::nullopt;
}

void second_client_builtin(benchmark::State& state) {
  auto first = Client::create({}, bench_env);
  if (!first) state.SkipWithError("the first client did not build");
  for (auto _ : state) {
    auto client = Client::create({}, bench_env);
    benchmark::DoNotOptimize(client);
  }
}

const std::string& roster_path() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / ("corvane-bench-roster-" + std::to_string(::getpid()) + ".yaml");
    std::ofstream out(file);
    out << "providers:\n";
    for (int p = 0; p < 100; ++p) {
      const std::string name = "bench" + std::to_string(p);
      out << "  " << name << ":\n    base_url: http://127.0.0.1:" << 8000 + p << "/v1\n    env_api_key: KEY_" << p
          << "\n    models:\n";
      for (int m = 0; m < 5; ++m) {
        out << "      " << name << "/model-" << m << ":\n        supported_apis:\n"
            << "          - {api: openai_compat_chat_completions}\n"
            << "          - {api: openai_compat_chat_completions_stream}\n";
      }
    }
    return file.string();
  }();
  return path;
}

void client_on_100_provider_roster(benchmark::State& state) {
  ClientConfig config;
  config.specs_path = roster_path();
  auto first = Client::create(config, bench_env);
  if (!first) state.SkipWithError(first.error().to_string().c_str());
  for (auto _ : state) {
    auto client = Client::create(config, bench_env);
    benchmark::DoNotOptimize(client);
  }
}

BENCHMARK(second_client_builtin)->Unit(benchmark::kMicrosecond);
BENCHMARK(client_on_100_provider_roster)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(roster_path());
  return 0;
}
