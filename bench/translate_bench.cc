// The translation round trips, against reading the same bytes into a json::Value:
//   request: caller's text -> CreateChatCompletionRequest -> GatewayRequest -> provider request -> text
//   reply:   provider's text -> CreateChatCompletionResponse -> GatewayResponse -> caller's reply -> text
//   messages_request: caller's text -> CreateChatCompletionRequest -> GatewayRequest -> CreateMessageRequest -> text
//   messages_reply:   provider's text -> Message -> GatewayResponse -> caller's reply -> text
// Ends with each round trip's time divided by the time of reading its text as a value.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "fixtures.h"
#include "gateway/anthropic/api/messages/reply_translation.h"
#include "gateway/anthropic/api/messages/request_translation.h"
#include "gateway/openai_compat/api/chat_completions/reply_translation.h"
#include "gateway/openai_compat/api/chat_completions/request_translation.h"
#include "json/reader.h"

namespace {

using namespace corvane;

using bench::request_text;

// A large whole reply as providers send them: several choices, each with a
// long text, per-token log-probabilities, a tool call, and usage details.
const std::string& reply_text() {
  // Built once, on the first call, by a lambda run in the static's initialiser; later calls return
  // the same string. main's check calls each fixture before any benchmark starts, so building the
  // text never falls inside a timed loop.
  static const std::string text = [] {
    std::string s =
        R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
        R"("choices":[)";
    // Eight choices. Each carries 120 copies of a 22-byte phrase, so 2,640 bytes of plain content
    // come before the tail.
    for (int c = 0; c < 8; ++c) {
      if (c) s += ',';
      s += R"({"index":)" + std::to_string(c) + R"(,"message":{"role":"assistant","content":")";
      for (int w = 0; w < 120; ++w) s += "token streamed reply, ";
      // The tail puts multi-byte UTF-8 into the content and a tool call whose arguments are a JSON
      // string with escaped quotes. The reader and writer therefore meet both.
      s +=
          R"(Zürich — ✓","refusal":null,"tool_calls":[{"id":"call_)" + std::to_string(c) +
          R"(","type":"function","function":{"name":"lookup","arguments":"{\"query\":\"weather in Zürich\",\"days\":3}"}}]},)"
          R"("logprobs":{"content":[)";
      // Forty log-probability entries per choice, each with two alternatives. The logprob is
      // "-0.0" followed by t+1, so t=0 gives -0.01 and t=39 gives -0.040.
      for (int t = 0; t < 40; ++t) {
        if (t) s += ',';
        s +=
            R"({"token":"tok","logprob":-0.0)" + std::to_string(t + 1) +
            R"(,"bytes":[116,111,107],"top_logprobs":[{"token":"tok","logprob":-0.01,"bytes":[116,111,107]},)"
            R"({"token":"tak","logprob":-4.5,"bytes":[116,97,107]}]})";
      }
      s += R"(],"refusal":null},"finish_reason":"tool_calls"})";
    }
    s +=
        R"(],"usage":{"prompt_tokens":25000,"completion_tokens":4000,"total_tokens":29000,)"
        R"("prompt_tokens_details":{"cached_tokens":20000,"audio_tokens":0},)"
        R"("completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,"accepted_prediction_tokens":0,)"
        R"("rejected_prediction_tokens":0}},"service_tier":"default","system_fingerprint":"fp_bench"})";
    return s;
  }();
  return text;
}

// A large Messages reply: thinking, many text blocks, tool uses, every usage counter.
const std::string& messages_reply_text() {
  // Built once, like reply_text.
  static const std::string text = [] {
    std::string s =
        R"({"id":"msg_bench","type":"message","role":"assistant","model":"claude-sonnet-4",)"
        R"("content":[{"type":"thinking","thinking":")";
    // The thinking block holds 200 copies of its phrase.
    for (int w = 0; w < 200; ++w) s += "weighing the options, ";
    s += R"(","signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxRxyjQ9F1/q1W2QiIw"})";
    // Eight text blocks, each followed by a tool_use block whose id ends in its index, 0 through
    // 7. This gives seventeen content blocks after the thinking block.
    for (int b = 0; b < 8; ++b) {
      s += R"(,{"type":"text","text":")";
      for (int w = 0; w < 120; ++w) s += "token streamed reply, ";
      s += R"(Zürich — ✓"})";
      s += R"(,{"type":"tool_use","id":"toolu_)" + std::to_string(b) +
           R"(","name":"lookup","input":{"query":"weather in Zürich","days":3,"units":["c","f"]}})";
    }
    s +=
        R"(],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":5000,"output_tokens":4000,)"
        R"("cache_creation_input_tokens":1000,"cache_read_input_tokens":20000,)"
        R"("output_tokens_details":{"thinking_tokens":900},"service_tier":"standard"}})";
    return s;
  }();
  return text;
}

// The byte count is set after the loop, when the number of iterations is known. The report can
// then show each benchmark as throughput over its input text.
void count_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The baseline: parsing the caller's text into a generic value and nothing more.
void request_read_value(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse(request_text());
    benchmark::DoNotOptimize(value);
  }
  count_bytes(state, request_text());
}

void request_round_trip(benchmark::State& state) {
  // The output buffer lives outside the loop and is cleared rather than rebuilt. Later iterations
  // can then reuse its storage instead of growing a new string.
  std::string body;
  for (auto _ : state) {
    // main runs round_trips_are_exact first and stops if this parse fails. The loop therefore
    // dereferences the result without checking.
    auto request = openai::CreateChatCompletionRequest::from_json(request_text());
    const gateway::GatewayRequest neutral =
        openai::gateway_request_from_openai(std::move(*request), "upstream");
    const auto rendered = openai::render_openai_request(neutral, "openai");
    body.clear();
    rendered->write_json(body);
    // Keeps the written text observable, so the rendering and writing cannot be dropped as unused
    // work.
    benchmark::DoNotOptimize(body.data());
  }
  count_bytes(state, request_text());
}

void reply_read_value(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse(reply_text());
    benchmark::DoNotOptimize(value);
  }
  count_bytes(state, reply_text());
}

void reply_round_trip(benchmark::State& state) {
  std::string body;
  for (auto _ : state) {
    // As in the request loop, the check in main has already shown that this fixture reads.
    auto reply = openai::CreateChatCompletionResponse::read_json(reply_text());
    gateway::GatewayResponse neutral = openai::gateway_response_from_openai(std::move(*reply));
    const openai::CreateChatCompletionResponse rendered =
        openai::render_openai_response(std::move(neutral), "openai", 1700000000);
    body.clear();
    rendered.write_json(body);
    benchmark::DoNotOptimize(body.data());
  }
  count_bytes(state, reply_text());
}

// Same caller's text as request_round_trip, but rendered as a Messages request. Its ratio is taken
// against request_read_value.
void messages_request_round_trip(benchmark::State& state) {
  std::string body;
  for (auto _ : state) {
    auto request = openai::CreateChatCompletionRequest::from_json(request_text());
    const gateway::GatewayRequest neutral = openai::gateway_request_from_openai(std::move(*request), "claude");
    const auto rendered = anthropic::render_messages_request(neutral, "anthropic", 8192);
    body.clear();
    rendered->write_json(body);
    benchmark::DoNotOptimize(body.data());
  }
  count_bytes(state, request_text());
}

void messages_reply_read_value(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse(messages_reply_text());
    benchmark::DoNotOptimize(value);
  }
  count_bytes(state, messages_reply_text());
}

// Reads a Messages reply and renders it back as an OpenAI-compatible reply. The ratio compares it
// with parsing the Messages text.
void messages_reply_round_trip(benchmark::State& state) {
  std::string body;
  for (auto _ : state) {
    auto reply = anthropic::deserialize_message(messages_reply_text());
    gateway::GatewayResponse neutral = anthropic::message_to_response(std::move(*reply));
    const openai::CreateChatCompletionResponse rendered =
        openai::render_openai_response(std::move(neutral), "anthropic", 1700000000);
    body.clear();
    rendered.write_json(body);
    benchmark::DoNotOptimize(body.data());
  }
  count_bytes(state, messages_reply_text());
}

// Each figure is the best of several runs: the ratios should not depend on
// what else the machine is doing.
BENCHMARK(request_read_value)->Repetitions(5);
// With five repetitions, each benchmark is run five times. RatioReporter keeps the lowest CPU time
// of the five.
BENCHMARK(request_round_trip)->Repetitions(5);
BENCHMARK(reply_read_value)->Repetitions(5);
BENCHMARK(reply_round_trip)->Repetitions(5);
BENCHMARK(messages_request_round_trip)->Repetitions(5);
BENCHMARK(messages_reply_read_value)->Repetitions(5);
BENCHMARK(messages_reply_round_trip)->Repetitions(5);

// The console report, then each round trip's CPU time over that of reading the same text as a value.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints as usual, then records times. Rows other than RT_Iteration are skipped, such as the
  // mean and median rows that repetitions add. try_emplace stores the first time seen for a
  // function name, and later repetitions replace it only when lower.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double time = run.GetAdjustedCPUTime();
      auto [best, fresh] = times_.try_emplace(run.run_name.function_name, time);
      if (!fresh && time < best->second) best->second = time;
    }
  }

  // Runs once after all benchmarks. Each pair names a round trip and the read it is divided by.
  // For example, messages_request_round_trip is divided by request_read_value.
  void Finalize() override {
    ConsoleReporter::Finalize();
    // The Messages request is read from the same caller's text as the OpenAI-compatible one.
    const std::pair<const char*, const char*> pairs[] = {{"request", "request"},
                                                         {"reply", "reply"},
                                                         {"messages_request", "request"},
                                                         {"messages_reply", "messages_reply"}};
    for (const auto& [what, read] : pairs) {
      const auto base = times_.find(std::string(read) + "_read_value");
      const auto trip = times_.find(std::string(what) + "_round_trip");
      // A benchmark left out of the run, for instance by a filter flag, has no time. Its pair
      // prints nothing.
      if (base == times_.end() || trip == times_.end()) continue;
      // For example, a best round trip of 3.0 ms against a best read of 1.2 ms prints 2.50.
      std::printf("%s: round trip / read as value = %.2f (goal: at most 3)\n", what,
                  trip->second / base->second);
    }
  }

 private:
  // Keyed by registered function name, for example "reply_round_trip". Each value is the lowest
  // CPU time seen among that benchmark's repetitions.
  std::map<std::string, double> times_;
};

// The figures only mean something if the round trips give back what came in.
bool round_trips_are_exact() {
  // Builds the expected request from a copy of the parsed input. The model becomes the name passed
  // to gateway_request_from_openai, models is cleared, and an explicit stream of false is dropped.
  // The rendered request must then match that expectation byte for byte once both are written.
  auto request = openai::CreateChatCompletionRequest::from_json(request_text());
  if (!request) return false;
  openai::CreateChatCompletionRequest expected = *request;
  expected.model = "upstream";
  expected.models.reset();
  if (expected.stream == false) expected.stream.reset();
  auto rendered = openai::render_openai_request(
      openai::gateway_request_from_openai(std::move(*request), "upstream"), "openai");
  std::string got;
  std::string want;
  if (!rendered) return false;
  rendered->write_json(got);
  expected.write_json(want);
  if (got != want) return false;

  // The Messages paths are only required to succeed. Their output is not compared with anything.
  auto messages_request = openai::CreateChatCompletionRequest::from_json(request_text());
  if (!messages_request ||
      !anthropic::render_messages_request(
           openai::gateway_request_from_openai(std::move(*messages_request), "claude"), "anthropic", 8192)) {
    return false;
  }
  if (!anthropic::deserialize_message(messages_reply_text())) return false;

  // The reply is compared with its own re-serialisation, not with the fixture text. Spacing or key
  // order in the fixture does not affect the check.
  auto reply = openai::CreateChatCompletionResponse::read_json(reply_text());
  if (!reply) return false;
  want.clear();
  reply->write_json(want);
  got.clear();
  openai::render_openai_response(openai::gateway_response_from_openai(std::move(*reply)), "openai", 0)
      .write_json(got);
  return got == want;
}

}  // namespace

// Initialize takes out the library's flags first. A missing fixture or a failed round-trip check
// then ends the run before any timing, with exit code 1.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (request_text().empty()) {
    std::fprintf(stderr, "the request fixture is missing\n");
    return 1;
  }
  if (!round_trips_are_exact()) {
    std::fprintf(stderr, "a round trip does not give back what came in, or a Messages fixture is refused\n");
    return 1;
  }
  // Used as the display reporter, so the ratios print after the usual console table.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
