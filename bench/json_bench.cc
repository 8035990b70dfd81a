// Reading and writing a ~100 KB chat-completions request as a JSON value, side by side with RapidJSON's
// DOM and nlohmann::json on the same bytes. Ends with the ratios of the others' times to ours, then
// the peak heap of reading a 20 MB array of small numbers per input byte (goal: at most 20).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "fixtures.h"
#include "heap_meter.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace corvane;

using bench::request_text;

// Bytes per second are always counted from the request's input size, including for the write
// benchmarks, so every library's figure divides the same byte count by its own time.
void count_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_text().size()));
}

void read_corvane(benchmark::State& state) {
  const std::string& text = request_text();
  for (auto _ : state) {
    // Parsing inside the loop times building and then freeing the whole value on each iteration,
    // which matches how the other two read benchmarks are timed.
    auto value = json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  count_bytes(state);
}

// A template parameter lets one body be registered twice, once with default flags and once with
// full-precision number parsing, so both RapidJSON figures come from the same code.
template <unsigned kFlags>
void read_rapidjson(benchmark::State& state) {
  const std::string& text = request_text();
  for (auto _ : state) {
    // The Document is created inside the loop so its allocation and teardown are timed, as with
    // the other readers.
    rapidjson::Document document;
    document.Parse<kFlags>(text.data(), text.size());
    benchmark::DoNotOptimize(document);
  }
  count_bytes(state);
}

void read_nlohmann(benchmark::State& state) {
  const std::string& text = request_text();
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  count_bytes(state);
}

void write_corvane(benchmark::State& state) {
  // The value is parsed once outside the loop so only writing is timed. The dereference relies on
  // main having checked that this text parses.
  const json::Value value = *json::parse(request_text());
  std::string out;
  for (auto _ : state) {
    // Clearing rather than recreating the string lets the same object's buffer be reused across
    // iterations.
    out.clear();
    json::write(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  count_bytes(state);
}

void write_rapidjson(benchmark::State& state) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(request_text().data(), request_text().size());
  rapidjson::StringBuffer out;
  for (auto _ : state) {
    out.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    document.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
  count_bytes(state);
}

void write_nlohmann(benchmark::State& state) {
  const auto document = nlohmann::json::parse(request_text());
  for (auto _ : state) {
    // dump returns a new string each time, so nlohmann's write time includes allocating its
    // output, unlike the two writers above.
    std::string out = document.dump();
    benchmark::DoNotOptimize(out.data());
  }
  count_bytes(state);
}

BENCHMARK(read_corvane);
BENCHMARK(read_rapidjson<rapidjson::kParseDefaultFlags>)->Name("read_rapidjson");
BENCHMARK(read_rapidjson<rapidjson::kParseFullPrecisionFlag>)->Name("read_rapidjson_full_precision");
BENCHMARK(read_nlohmann);
BENCHMARK(write_corvane);
BENCHMARK(write_rapidjson);
BENCHMARK(write_nlohmann);

// The console report, then each other library's time divided by ours (above 1: we are faster).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Each run's adjusted real time is kept under its benchmark name, and a later run with the
    // same name replaces an earlier one.
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  // For each operation prefix, every other name with that prefix is divided by the corvane time.
  // The offset skips the prefix and underscore, so 50 us for "read_nlohmann" against 40 us for
  // "read_corvane" prints "read: nlohmann / corvane = 1.25". If a filter left no corvane run for
  // an operation, that operation prints nothing.
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* op : {"read", "write"}) {
      const auto ours = times_.find(std::string(op) + "_corvane");
      if (ours == times_.end()) continue;
      for (const auto& [name, time] : times_) {
        if (name.starts_with(op) && name != ours->first) {
          std::printf("%s: %s / corvane = %.2f\n", op, name.c_str() + std::string(op).size() + 1,
                      time / ours->second);
        }
      }
    }
  }

 private:
  // A std::map prints the ratios in name order.
  std::map<std::string, double> times_;
};

// Peak heap beyond the input text while it is read, per input byte.
void report_array_memory() {
  constexpr std::size_t kBytes = 20'000'000;
  // Appending ",0" while three bytes remain keeps the text within kBytes. For example, a size of
  // 19,999,997 grows to 19,999,999, and the closing ']' brings it to exactly 20,000,000.
  std::string zeros = "[0";
  while (zeros.size() + 3 <= kBytes) zeros += ",0";
  zeros += ']';
  std::string small = "[0";
  // i * 37 % 256 stays within 0..255, so each item has one to three digits. The 5-byte margin
  // covers the comma, three digits and the closing bracket. For example, i = 7 gives 259 % 256 =
  // 3.
  for (std::uint32_t i = 1; small.size() + 5 <= kBytes; ++i) small.append(",").append(std::to_string(i * 37 % 256));
  small += ']';
  std::printf("\npeak heap reading a 20 MB array, per input byte (goal: at most 20)\n");
  // The pairs hold pointers so the two 20 MB strings are not copied.
  for (const auto& [name, text] : {std::pair{"[0,0,...]", &zeros}, std::pair{"[0..255,...]", &small}}) {
    const std::int64_t peak = bench::peak_heap_of([&] {
      auto value = json::parse(*text);
      // Exiting on a failed parse stops a failed read from being reported as a small peak.
      if (!value) std::exit(1);
    });
    // For example, a 300 MB peak for a 20 MB text prints 15.00 bytes per byte.
    std::printf("  %-14s %.2f bytes per byte (%.0f MB for %.0f MB)\n", name,
                static_cast<double>(peak) / static_cast<double>(text->size()), static_cast<double>(peak) / 1e6,
                static_cast<double>(text->size()) / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (request_text().empty()) {
    std::fprintf(stderr, "the request fixture is missing\n");
    return 1;
  }
  // The benchmark only means something if the value reads back whole and exact.
  const auto value = json::parse(request_text());
  // Writes the value out and reads that text again. Any difference from the first reading stops
  // the run before any timing starts.
  if (!value || json::parse(json::to_string(*value)) != value) {
    std::fprintf(stderr, "the request fixture does not read back as the same value\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Runs after Shutdown, so this measurement is separate from the benchmark library's timed runs.
  report_array_memory();
  return 0;
}
