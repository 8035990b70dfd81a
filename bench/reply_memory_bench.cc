// Peak heap of reading one hostile reply through the whole client path (the
// provider's bytes read, the provider record read, made neutral, rendered as
// a `chat.completion` or chunk and written as text), against the size of the
// provider's body. Small elements are the worst case: each costs far more in
// memory than on the wire.
//
// Goal: at most 8x the body for every shape, so that a reply under the 128 MiB
// body limit (or a chunk under the 64 MiB event limit) stays near 1 GiB.
//
// The provider is a loopback server on a thread of this process answering
// every request with the current shape's bytes, built before the call is
// measured (they are not counted).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/json_client.h"
#include "client/open_stream.h"
#include "heap_meter.h"
#include "loopback.h"
#include "runtime/async.h"

namespace {

using namespace corvane;
using bench::start_loopback_server;

constexpr double kGoal = 8;

void report(const char* name, std::size_t body, std::int64_t peak) {
  if (name[0] == '(') return;
  const double ratio = static_cast<double>(peak) / static_cast<double>(body);
  std::printf("  %-44s body %6.1f MiB  peak heap %7.1f MiB  %5.2fx  (goal <= %g: %s)\n", name,
              static_cast<double>(body) / (1 << 20), static_cast<double>(peak) / (1 << 20), ratio, kGoal,
              ratio <= kGoal ? "met" : "NOT met");
}

// Whether a shape is past a limit on its elements, and so refused.
enum class Expect : bool { Served, Refused };

void check_outcome(bool served, const std::string& error, Expect expect) {
  if (expect == Expect::Served && !served) bench::fail(error);
  if (expect == Expect::Refused && (served || error.find("limit") == std::string::npos)) {
    bench::fail(served ? "served a reply past its limit" : error);
  }
}

// One whole reply: `body` is the provider's 2xx body.
void measure_whole(const std::shared_ptr<const Client>& client, const char* name, const char* model,
                   std::string body, Expect expect = Expect::Served) {
  const std::size_t size = body.size();
  bench::answer_with(body, false);
  std::string().swap(body);
  const std::string request = std::string(R"({"model":")") + model +
                              R"(","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  const std::int64_t peak = bench::peak_heap_of([&] {
    auto reply = runtime::block_on(json_client::chat_completions(client, request));
    if (!reply) bench::fail("task");
    check_outcome(reply->has_value(), *reply ? std::string() : reply->error(), expect);
  });
  report(name, size, peak);
}

// One streamed chunk: `payload` is the chunk's JSON, sent as one event.
void measure_chunk(const std::shared_ptr<const Client>& client, const char* name, std::string payload,
                   Expect expect = Expect::Served) {
  const std::size_t size = payload.size();
  bench::answer_with("data: " + payload + "\n\ndata: [DONE]\n\n", true);
  std::string().swap(payload);
  const std::string request =
      R"({"model":"oa/m","stream":true,"max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  const std::int64_t peak = bench::peak_heap_of([&] {
    auto stream = runtime::block_on(json_client::chat_completions_stream(client, request));
    if (!stream) bench::fail("task");
    if (!*stream) bench::fail(stream->error());
    auto chunk = runtime::block_on(json_client::next_chunk(**stream));
    if (!chunk) bench::fail("task");
    if (*chunk && !**chunk) bench::fail("no chunk");
    check_outcome(chunk->has_value(), *chunk ? std::string() : chunk->error(), expect);
  });
  report(name, size, peak);
}

std::string anthropic_blocks(std::size_t n) {
  std::string body = R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += R"({"type":"text","text":"a"})";
  }
  body += R"(],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})";
  return body;
}

std::string openai_reply(std::string_view object, const std::string& choices) {
  return std::string(R"({"id":"chatcmpl-1","object":")") + std::string(object) +
         R"(","created":1700000000,"model":"m","choices":[)" + choices + "]}";
}

std::string openai_choices(std::size_t n, bool chunk) {
  std::string choices;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) choices += ',';
    choices += R"({"index":)" + std::to_string(i);
    choices += chunk ? R"(,"delta":{"content":"a"},"finish_reason":null})"
                     : R"(,"message":{"role":"assistant","content":"a"},"finish_reason":"stop"})";
  }
  return choices;
}

// One choice whose content has `n` tokens, each with `alternatives` of its
// own, as a provider sends them when asked for log-probabilities.
std::string openai_logprobs(std::size_t n, int alternatives, bool chunk) {
  std::string choice = R"({"index":0,)";
  choice += chunk ? R"("delta":{"content":"a"},)" : R"("message":{"role":"assistant","content":"a"},)";
  choice += R"("logprobs":{"content":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) choice += ',';
    choice += R"({"token":"a","logprob":-0.25,"bytes":[97],"top_logprobs":[)";
    for (int a = 0; a < alternatives; ++a) {
      if (a > 0) choice += ',';
      choice += R"({"token":"b","logprob":-1.5,"bytes":[98]})";
    }
    choice += "]}";
  }
  choice += R"(],"refusal":null},"finish_reason":)";
  choice += chunk ? "null}" : R"("stop"})";
  return choice;
}

// A reply with enough unknown members to be counted ahead, then one of them
// repeated `n` times: they read as few members, and must not be given room
// for all of them ahead of reading.
std::string openai_repeated_member(std::size_t n) {
  std::string reply = openai_reply("chat.completion", openai_choices(1, false));
  reply.pop_back();
  for (int i = 0; i < 300; ++i) reply += ",\"x" + std::to_string(i) + "\":1";
  for (std::size_t i = 0; i < n; ++i) reply += R"(,"x0":1)";
  return reply + "}";
}

}  // namespace

int main(int argc, char** argv) {
  // `--large` adds the shapes at twice the size, near the body limit.
  const bool large = argc > 1 && std::string_view(argv[1]) == "--large";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned port = start_loopback_server(bench::serve_answer);
  const std::string roster = (std::filesystem::temp_directory_path() /
                              ("corvane-reply-memory-bench-" + std::to_string(::getpid()) + ".yaml"))
                                 .string();
  auto client = bench::client_for_both_protocols(port, roster);
  // The first request starts the runtime and opens the connection: not counted.
  measure_whole(client, "(warm-up)", "oa/m", openai_reply("chat.completion", openai_choices(1, false)));

  std::printf("peak heap of one hostile reply, against the provider's body\n");
  const auto sizes = [&](std::size_t n) {
    return large ? std::vector<std::size_t>{n, 2 * n} : std::vector<std::size_t>{n};
  };
  // Content blocks are read up to their limit (gateway::kMaxListedRecords),
  // as choices are; a reply past it is refused as it reaches the one past it.
  measure_whole(client, "10000 Anthropic text blocks (the limit)", "an/m", anthropic_blocks(10'000));
  for (const std::size_t n : sizes(2'000'000)) {
    measure_whole(client, (std::to_string(n) + " Anthropic text blocks, refused").c_str(), "an/m",
                  anthropic_blocks(n), Expect::Refused);
  }
  // Choices are read up to their limit (gateway::kMaxChoices); a reply past
  // it is refused as soon as the reader reaches the choice past the limit.
  measure_whole(client, "10000 OpenAI-compatible choices (the limit)", "oa/m",
                openai_reply("chat.completion", openai_choices(10'000, false)));
  for (const std::size_t n : sizes(500'000)) {
    measure_whole(client, (std::to_string(n) + " OpenAI-compatible choices, refused").c_str(), "oa/m",
                  openai_reply("chat.completion", openai_choices(n, false)), Expect::Refused);
  }
  measure_whole(client, "1000000 log-probability tokens", "oa/m",
                openai_reply("chat.completion", openai_logprobs(1'000'000, 0, false)));
  measure_whole(client, "1000000 tokens, 1 alternative each", "oa/m",
                openai_reply("chat.completion", openai_logprobs(1'000'000, 1, false)));
  measure_whole(client, "200000 tokens, 5 alternatives each", "oa/m",
                openai_reply("chat.completion", openai_logprobs(200'000, 5, false)));
  measure_whole(client, "5000000 repeats of an unknown member", "oa/m", openai_repeated_member(5'000'000));
  measure_chunk(client, "chunk of 10000 choices (the limit)",
                openai_reply("chat.completion.chunk", openai_choices(10'000, true)));
  measure_chunk(client, "chunk of 500000 choices, refused",
                openai_reply("chat.completion.chunk", openai_choices(500'000, true)), Expect::Refused);
  measure_chunk(client, "chunk of 500000 log-probability tokens",
                openai_reply("chat.completion.chunk", openai_logprobs(500'000, 0, true)));
  std::filesystem::remove(roster);
  return 0;
}
