// Reading a ~100 KB Messages reply of mixed content blocks (thinking with
// signatures, redacted thinking, text with citations, tool calls, server tool
// calls and their results) as a Message record, side by side with reading the
// same bytes as a json::Value. Ends with the ratio of the record time to the
// value time (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "gateway/anthropic/api/messages/message.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace corvane;

const std::string& reply_text() {
  static const std::string text = [] {
    std::string out = R"({"id":"msg_bench","type":"message","role":"assistant","content":[)";
    // Each round appends six blocks, with the round number keeping ids and text distinct. Whole
    // rounds are added until the text reaches 100 KiB, so the last round makes it slightly longer
    // than 102400 bytes.
    for (int round = 0; out.size() < 100 * 1024; ++round) {
      const std::string n = std::to_string(round);
      // A comma goes before every round but the first. Inside a round, the blocks are joined by
      // the commas at the ends of their strings. The closing tool_use block has none, so the array
      // stays valid.
      if (round) out += ',';
      out += R"({"type":"thinking","thinking":")";
      for (int w = 0; w < 6; ++w) out += "Considering the request step by step, with care (" + n + "). ";
      out +=
          R"(","signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds8p4HDoH3g8PdMyx7cGA+fBsAf7a9rLXoPXt8Zq7D"},)";
      out +=
          R"({"type":"redacted_thinking","data":"EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpPkNRj2YfW"},)";
      out += R"({"type":"server_tool_use","id":"srvtoolu_)" + n +
             R"(","name":"web_search","input":{"query":"résumé )" + n + R"("}},)";
      out += R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_)" + n + R"(","content":[)";
      // Three results go in each search-result block, with commas only between them.
      for (int r = 0; r < 3; ++r) {
        if (r) out += ',';
        out +=
            R"({"type":"web_search_result","url":"https://example.org/page/)" + std::to_string(r) +
            R"(","title":"Résultat étendu","encrypted_content":"EqgfCioIARgBIiQ3YTAwMjY1Mi1mZjM5LTQ1NGU","page_age":null})";
      }
      out += "]},";
      out +=
          R"({"type":"text","text":"Here is what I found about )" + n +
          R"(: the answer depends on altitude.","citations":[{"type":"web_search_result_location","url":"https://example.org/page/0","title":"T","encrypted_index":"Eo8BCioIAhgB","cited_text":"At 2,000 m water boils at about 93.4 °C."}]},)";
      out +=
          R"({"type":"tool_use","id":"toolu_)" + n +
          R"(","name":"convert","input":{"value":93.4,"from":"celsius","to":["fahrenheit","kelvin"],"precision":2,"round":true}})";
    }
    // Closes the content array and adds the top-level fields with no spaces, because main requires
    // writing the record back to give exactly these bytes, including key order and number
    // spelling.
    out += R"(],"model":"claude-opus-4-5","stop_reason":"tool_use","stop_sequence":null,)"
           R"("usage":{"input_tokens":6039,"output_tokens":931,"cache_creation_input_tokens":0,)"
           R"("cache_read_input_tokens":2048,"output_tokens_details":{"thinking_tokens":512},)"
           R"("server_tool_use":{"web_search_requests":40}}})";
    return out;
  }();
  return text;
}

// Must run after the timing loop, when iterations() is final: bytes = iterations × reply size, so
// the report shows read throughput.
void count_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}

void read_messages_reply_value(benchmark::State& state) {
  for (auto _ : state) {
    auto value = json::parse(reply_text());
    // Keeps the parsed result from being dropped as unused, so the parse is really timed.
    benchmark::DoNotOptimize(value);
  }
  count_bytes(state);
}

void read_messages_reply_record(benchmark::State& state) {
  for (auto _ : state) {
    auto message = anthropic::deserialize_message(reply_text());
    benchmark::DoNotOptimize(message);
  }
  count_bytes(state);
}

BENCHMARK(read_messages_reply_value);
BENCHMARK(read_messages_reply_record);

// Prints the usual console report and keeps each benchmark's per-iteration time by name. If a
// filter skips either benchmark, that time stays 0 and no ratio is printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.benchmark_name() == "read_messages_reply_value") value_ = run.GetAdjustedRealTime();
      if (run.benchmark_name() == "read_messages_reply_record") record_ = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Both times are in the same default unit, so the ratio has no unit: for example, 1.2 ms for
    // the record against 0.8 ms for the value prints 1.50.
    if (value_ > 0 && record_ > 0)
      std::printf("read_messages_reply: record / value = %.2f\n", record_ / value_);
  }

 private:
  double value_ = 0;
  double record_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The ratio only means something when the record reads the whole reply and
  // keeps all of it.
  auto message = anthropic::deserialize_message(reply_text());
  // Reads the reply and writes it back; if the read fails or any byte differs, the program exits
  // with 1 before any timing.
  if (!message || json::to_string(anthropic::message_to_value(*message)) != reply_text()) {
    std::fprintf(stderr, "the benchmark reply does not read and write back through the records\n");
    return 1;
  }
  // The block count is six per round of reply_text.
  std::printf("reply: %zu bytes, %zu blocks\n", reply_text().size(), message->content.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
