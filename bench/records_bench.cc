// Reading and writing chat-completions records through the record codec, side
// by side with reading and writing the same bytes as a json::Value: the ~100 KB
// request through CreateChatCompletionRequest, and a large whole reply (many
// choices with log-probabilities) through CreateChatCompletionResponse. Ends
// with the ratio of each record time to its value time (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "fixtures.h"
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
  return 0;
}
