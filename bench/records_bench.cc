// Reading and writing chat-completions records through the record codec, side
// by side with reading and writing the same bytes as a json::Value: the ~100 KB
// request through CreateChatCompletionRequest, and a large whole reply (many
// choices with log-probabilities) through CreateChatCompletionResponse. Ends
// with the ratio of each record time to its value time (goal: at most 1.5).
//
// Then two rows that are not Google benchmarks, each with its goal:
// - objects of 10k, 100k and 1M members read through the records (unknown
//   request members, a tool's `parameters` properties, moderation
//   categories), each timed against reading an array of the same strings and
//   values: at most 3x at every size, and flat as the size grows;
// - the peak heap of reading a request whose one part is a 16 MiB file,
//   against the same bytes as a text part: within 10%.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "fixtures.h"
#include "gateway/openai_compat/api/chat_completions/moderation.h"
#include "heap_meter.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace corvane;

using bench::request_text;

// 16 choices, each a message of a few hundred bytes and 100 tokens with five
// alternatives each, as a provider that was asked for top_logprobs sends it.
const std::string& reply_text() {
  static const std::string text = [] {
    std::string out = R"({"id":"chatcmpl-bench","choices":[)";
    for (int c = 0; c < 16; ++c) {
      if (c) out += ',';
      out += R"({"finish_reason":"stop","index":)" + std::to_string(c) + R"(,"logprobs":{"content":[)";
      for (int t = 0; t < 100; ++t) {
        if (t) out += ',';
        const std::string logprob = "-0." + std::to_string(1000003 * (t + 1) + c) + "7";
        out += R"({"token":" tok)" + std::to_string(t) + R"(","bytes":[32,116,111,107],"logprob":)" +
               logprob + R"(,"top_logprobs":[)";
        for (int a = 0; a < 5; ++a) {
          if (a) out += ',';
          out += R"({"token":"alt)" + std::to_string(a) + R"(","bytes":[97,108,116],"logprob":-0.00)" +
                 std::to_string(a + 1) + "25}";
        }
        out += "]}";
      }
      out += R"(],"refusal":null},"message":{"content":")";
      for (int w = 0; w < 40; ++w) out += "Résumé token stream réponse ";
      out += R"(","refusal":null,"role":"assistant"}})";
    }
    out +=
        R"(],"created":1700000000,"model":"gpt-4o-2024-08-06","object":"chat.completion",)"
        R"("service_tier":"default","system_fingerprint":"fp_bench",)"
        R"("usage":{"completion_tokens":1600,"prompt_tokens":900,"total_tokens":2500,)"
        R"("completion_tokens_details":{"reasoning_tokens":0},"prompt_tokens_details":{"cached_tokens":512}}})";
    return out;
  }();
  return text;
}

// The two texts and how each reads as its record.
struct Request {
  static const std::string& text() { return request_text(); }
  static auto read(std::string_view text) { return openai::CreateChatCompletionRequest::from_json(text); }
};
struct Reply {
  static const std::string& text() { return reply_text(); }
  static auto read(std::string_view text) { return openai::CreateChatCompletionResponse::read_json(text); }
};

template <class Case>
void count_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Case::text().size()));
}

template <class Case>
void read_value(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse(Case::text());
    benchmark::DoNotOptimize(value);
  }
  count_bytes<Case>(state);
}

template <class Case>
void read_record(benchmark::State& state) {
  for (auto _ : state) {
    auto record = Case::read(Case::text());
    benchmark::DoNotOptimize(record);
  }
  count_bytes<Case>(state);
}

template <class Case>
void write_value(benchmark::State& state) {
  const json::Value value = *json::parse(Case::text());
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  count_bytes<Case>(state);
}

template <class Case>
void write_record(benchmark::State& state) {
  const auto record = *Case::read(Case::text());
  std::string out;
  for (auto _ : state) {
    out.clear();
    record.write_json(out);
    benchmark::DoNotOptimize(out.data());
  }
  count_bytes<Case>(state);
}

BENCHMARK(read_value<Request>)->Name("read_request_value");
BENCHMARK(read_record<Request>)->Name("read_request_record");
BENCHMARK(write_value<Request>)->Name("write_request_value");
BENCHMARK(write_record<Request>)->Name("write_request_record");
BENCHMARK(read_value<Reply>)->Name("read_reply_value");
BENCHMARK(read_record<Reply>)->Name("read_reply_record");
BENCHMARK(write_value<Reply>)->Name("write_reply_value");
BENCHMARK(write_record<Reply>)->Name("write_reply_record");

// The console report, then each record time divided by the value time of the
// same operation on the same bytes (at most 1.5 is the goal for reading).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* op : {"read_request", "write_request", "read_reply", "write_reply"}) {
      const auto value = times_.find(std::string(op) + "_value");
      const auto record = times_.find(std::string(op) + "_record");
      if (value == times_.end() || record == times_.end()) continue;
      std::printf("%s: record / value = %.2f\n", op, record->second / value->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

// The ratios only mean something when the records read the texts whole and
// write them back as they came.
bool round_trips() {
  auto request = openai::CreateChatCompletionRequest::from_json(request_text());
  auto reply = openai::CreateChatCompletionResponse::read_json(reply_text());
  if (!request || !reply) return false;
  std::string request_out;
  request->write_json(request_out);
  std::string reply_out;
  reply->write_json(reply_out);
  // The request fixture is spaced and ordered as a person would write it; the
  // reply is written here in the records' own form.
  return openai::CreateChatCompletionRequest::from_json(request_out) == request && reply_out == reply_text();
}

// ---- objects of many members ----------------------------------------------

// The members `"m{i}":value` of one object, and the same strings and values
// as the elements of one array.
struct Members {
  std::string object;
  std::string array;
};

Members members(std::size_t n, std::string_view value) {
  Members out{"{", "["};
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "\"m" + std::to_string(i) + "\"";
    if (i) {
      out.object += ',';
      out.array += ',';
    }
    out.object.append(name).append(":").append(value);
    out.array.append(name).append(",").append(value);
  }
  out.object += '}';
  out.array += ']';
  return out;
}

// The best of a few runs, in seconds.
double best_time(const std::function<bool()>& run, int runs) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) {
      std::fprintf(stderr, "a member-scaling text did not read\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void report_member_scaling() {
  std::printf("\nobjects of n members read as records / an array of the same strings read as a value"
              " (goal: at most 3.00, flat)\n");
  for (const std::size_t n : {std::size_t{10'000}, std::size_t{100'000}, std::size_t{1'000'000}}) {
    const int runs = n >= 1'000'000 ? 3 : 10;
    std::printf("  n=%-8zu", n);
    struct Kind {
      const char* name;
      std::string value;
      std::string prefix;
      std::string suffix;
      std::function<bool(std::string_view)> read;
    };
    const Kind kinds[] = {
        {"unknown request members", "0", R"({"model":"m","messages":[],)", "}",
         [](std::string_view t) { return openai::CreateChatCompletionRequest::from_json(t).has_value(); }},
        {"parameters properties", R"({"type":"string"})",
         R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object","properties":)",
         "}}}]}",
         [](std::string_view t) { return openai::CreateChatCompletionRequest::from_json(t).has_value(); }},
        {"moderation categories", "true", R"({"model":"m","type":"moderation","results":[{"categories":)",
         R"(,"category_applied_input_types":{},"category_scores":{},"flagged":false,"model":"m","type":"t"}]})",
         [](std::string_view t) {
           return json::from_json<openai::ChatCompletionModerationResults>(t).has_value();
         }},
    };
    for (const Kind& kind : kinds) {
      Members m = members(n, kind.value);
      std::string object_text = kind.prefix;
      if (kind.prefix.back() == ',') {
        object_text.append(m.object, 1, m.object.size() - 2);  // the members join the request's own
      } else {
        object_text += m.object;
      }
      object_text += kind.suffix;
      const double object_time = best_time([&] { return kind.read(object_text); }, runs);
      const double array_time = best_time([&] { return json::parse(m.array).has_value(); }, runs);
      std::printf("  %s %.2f", kind.name, object_time / array_time);
    }
    std::printf("\n");
  }
}

// ---- a large part ------------------------------------------------------------

std::string request_with_part(std::string_view part) {
  std::string out = R"({"model":"m","messages":[{"role":"user","content":[)";
  out += part;
  out += "]}]}";
  return out;
}

void report_part_memory() {
  const std::string bytes(16u << 20, 'A');
  const std::string text_request = request_with_part(R"({"type":"text","text":")" + bytes + "\"}");
  const std::string file_request =
      request_with_part(R"({"type":"file","file":{"file_data":")" + bytes + R"(","filename":"a.pdf"}})");
  const std::string raw_request = request_with_part(R"({"type":"blob","blob":")" + bytes + "\"}");
  const auto peak = [](const std::string& text) {
    return bench::peak_heap_of([&] {
      auto read = openai::CreateChatCompletionRequest::from_json(text);
      if (!read) {
        std::fprintf(stderr, "a part request did not read: %s\n", read.error().to_string().c_str());
        std::exit(1);
      }
    });
  };
  const double text_peak = static_cast<double>(peak(text_request));
  const double file_peak = static_cast<double>(peak(file_request));
  const double raw_peak = static_cast<double>(peak(raw_request));
  std::printf("\npeak heap reading a 16 MiB part (input not counted): text %.1f MiB, file %.1f MiB, raw %.1f MiB\n",
              text_peak / (1 << 20), file_peak / (1 << 20), raw_peak / (1 << 20));
  std::printf("file part / text part = %.3f, raw part / text part = %.3f (goal: file within 10%%)\n",
              file_peak / text_peak, raw_peak / text_peak);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (request_text().empty()) {
    std::fprintf(stderr, "the request fixture is missing\n");
    return 1;
  }
  if (!round_trips()) {
    std::fprintf(stderr, "the benchmark texts do not read and write back through the records\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  report_member_scaling();
  report_part_memory();
  return 0;
}
