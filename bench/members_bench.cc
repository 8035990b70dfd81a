// The cost of members nobody knows: replies, chunks and requests carrying
// 10,000 to 100,000 unknown members, spread over every level that keeps them
// (the reply, its choice, message or delta, usage, content blocks, tool
// definitions), taken through the whole translation and written back. Each
// round trip takes the client's path: no snapshot of the wire record is kept,
// and the neutral form is moved into its rendering.
//
// Each row reports `per_member`, the CPU time of one round trip divided by its
// number of unknown members. Goal: flat from 10,000 to 100,000 members (at
// most 1.5x per member), and a 100,000-member round trip well under a second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>

#include "gateway/anthropic/api/messages/message.h"
#include "gateway/anthropic/api/messages/reply_translation.h"
#include "gateway/anthropic/api/messages/request_translation.h"
#include "gateway/anthropic/api/messages/stream_event.h"
#include "gateway/anthropic/api/messages/stream_translation.h"
#include "gateway/openai_compat/api/chat_completions/chunk_translation.h"
#include "gateway/openai_compat/api/chat_completions/reply_translation.h"
#include "gateway/openai_compat/api/chat_completions/request_translation.h"
#include "gateway/types/tool_call_numbering.h"
#include "json/reader.h"

namespace {

using namespace corvane;

// `count` unknown members, each after a comma: ,"x_<tag>_<i>":<i>
std::string unknown_members(std::string_view tag, std::size_t count) {
  // Each member starts with a comma, so the result can follow an existing member inside an object;
  // for example tag "m" with count 2 gives ,"x_m_0":0,"x_m_1":1, and count 0 gives an empty
  // string.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += ",\"x_";
    out += tag;
    out += '_';
    out += std::to_string(i);
    out += "\":";
    out += std::to_string(i);
  }
  return out;
}

// The same members as an object.
json::Object unknown_object(std::string_view tag, std::size_t count) {
  // Keys and values match what unknown_members writes for the same tag. Every i gives a distinct
  // key, so no name repeats.
  json::Object out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back_new("x_" + std::string(tag) + "_" + std::to_string(i), i);
  }
  return out;
}

std::string openai_reply(std::size_t n) {
  // The n members are spread over four levels: message, choice and usage get k = n / 4 each, and
  // the reply gets the rest, so the total is exactly n. For example, n = 10,002 gives k = 2,500
  // and 2,502 on the reply.
  const std::size_t k = n / 4;
  return R"({"id":"r","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":"hi")" +
         unknown_members("m", k) + R"(},"finish_reason":"stop","logprobs":null)" + unknown_members("c", k) +
         R"(}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2)" + unknown_members("u", k) +
         "}" + unknown_members("r", n - 3 * k) + "}";
}

std::string openai_chunk(std::size_t n) {
  // Same split as the reply: delta, choice and usage get n / 4 each, and the chunk's top level
  // takes n - 3k.
  const std::size_t k = n / 4;
  return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,)"
         R"("delta":{"content":"hi")" +
         unknown_members("d", k) + R"(},"finish_reason":null)" + unknown_members("c", k) +
         R"(}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2)" + unknown_members("u", k) +
         "}" + unknown_members("r", n - 3 * k) + "}";
}

std::string openai_request(std::size_t n) {
  // Five levels: the content part, the message, the function, the tool and the request, with n / 4
  // replaced by n / 5 and the remainder on the request. With n = 0 this is a plain request with no
  // unknown members, which messages_request relies on.
  const std::size_t k = n / 5;
  return R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi")" +
         unknown_members("p", k) + "}]" + unknown_members("m", k) +
         R"(}],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"})" +
         unknown_members("f", k) + "}" + unknown_members("t", k) + "}]" + unknown_members("r", n - 4 * k) + "}";
}

std::string messages_reply(std::size_t n) {
  // Three levels: the content block, usage and the reply, which gets n - 2k.
  const std::size_t k = n / 3;
  return R"({"id":"msg","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hi")" +
         unknown_members("b", k) +
         R"(}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1)" +
         unknown_members("u", k) + "}" + unknown_members("r", n - 2 * k) + "}";
}

std::string messages_start_event(std::size_t n) {
  // Members go on usage and on the message inside the event, then n - 2k on the event itself.
  const std::size_t k = n / 3;
  return R"({"type":"message_start","message":{"id":"msg","type":"message","role":"assistant","model":"m",)"
         R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1)" +
         unknown_members("u", k) + "}" + unknown_members("m", k) + "}" + unknown_members("e", n - 2 * k) + "}";
}

std::string messages_delta_event(std::size_t n) {
  // Half on the delta, the rest on the event; for example, n = 25,001 gives 12,500 and 12,501.
  const std::size_t k = n / 2;
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi")" +
         unknown_members("d", k) + "}" + unknown_members("e", n - k) + "}";
}

void per_member(benchmark::State& state) {
  // The counter's value is the member count. kIsIterationInvariantRate multiplies it by the
  // iterations and divides by CPU time, and kInvert flips that, so the figure reads as CPU seconds
  // per member for one round trip.
  state.counters["per_member"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void openai_reply_round_trip(benchmark::State& state) {
  // The fixture text is built once, outside the timed loop, so only reading, translating and
  // writing are measured.
  const std::string text = openai_reply(static_cast<std::size_t>(state.range(0)));
  std::string body;
  for (auto _ : state) {
    // The result is dereferenced unchecked: main runs fixtures_render first, which stops the
    // program if this fixture does not read.
    auto reply = openai::CreateChatCompletionResponse::read_json(text);
    gateway::GatewayResponse neutral = openai::gateway_response_from_openai(std::move(*reply), gateway::KeepSnapshot::No);
    const openai::CreateChatCompletionResponse rendered =
        openai::render_openai_response(std::move(neutral), "openai", 1);
    // The body is cleared, not recreated, on each pass, so the loop reuses one string.
    body.clear();
    rendered.write_json(body);
    // Keeps the written body from being optimized away, so the write is really measured.
    benchmark::DoNotOptimize(body.data());
  }
  per_member(state);
}

void openai_chunk_round_trip(benchmark::State& state) {
  const std::string text = openai_chunk(static_cast<std::size_t>(state.range(0)));
  std::string body;
  for (auto _ : state) {
    auto chunk = openai::CreateChatCompletionStreamResponse::from_json("openai", text);
    gateway::GatewayChunk neutral = openai::gateway_chunk_from_openai(std::move(*chunk), gateway::KeepSnapshot::No);
    // A fresh numbering on each pass makes every iteration render the chunk from the same starting
    // state.
    gateway::ToolCallNumbering numbering;
    const openai::CreateChatCompletionStreamResponse rendered =
        *openai::render_openai_chunk(std::move(neutral), "openai", numbering, 1);
    body.clear();
    rendered.write_json(body);
    benchmark::DoNotOptimize(body.data());
  }
  per_member(state);
}

void openai_request_round_trip(benchmark::State& state) {
  const std::string text = openai_request(static_cast<std::size_t>(state.range(0)));
  std::string body;
  for (auto _ : state) {
    auto request = openai::CreateChatCompletionRequest::from_json(text);
    gateway::GatewayRequest neutral =
        openai::gateway_request_from_openai(std::move(*request), "upstream", gateway::KeepSnapshot::No);
    const auto rendered = openai::render_openai_request(std::move(neutral), "openai");
    body.clear();
    rendered->write_json(body);
    benchmark::DoNotOptimize(body.data());
  }
  per_member(state);
}

// The caller's members stay behind on a Messages request; what a Messages
// rendering lays over its own fields are the members kept for it, here half
// on the request and half on its turn.
gateway::GatewayRequest messages_request(std::size_t n) {
  // Starts from the member-free request (n = 0), so the only unknown members are the ones laid
  // into extras under the Anthropic key. The request gets n - n / 2 and the first message n / 2;
  // for example, n = 25,001 gives 12,501 and 12,500.
  auto request = openai::CreateChatCompletionRequest::from_json(openai_request(0));
  gateway::GatewayRequest neutral = openai::gateway_request_from_openai(std::move(*request), "claude");
  neutral.extras.emplace(std::string(gateway::ANTHROPIC), unknown_object("r", n - n / 2));
  neutral.messages.front().extras.emplace(std::string(gateway::ANTHROPIC), unknown_object("m", n / 2));
  return neutral;
}

void messages_request_render(benchmark::State& state) {
  // Built once and kept const: render_messages_request takes it without a move, so every iteration
  // renders the same input and building it stays outside the timing.
  const gateway::GatewayRequest neutral = messages_request(static_cast<std::size_t>(state.range(0)));
  std::string body;
  for (auto _ : state) {
    const auto rendered = anthropic::render_messages_request(neutral, "anthropic", 8192);
    body.clear();
    rendered->write_json(body);
    benchmark::DoNotOptimize(body.data());
  }
  per_member(state);
}

void messages_reply_round_trip(benchmark::State& state) {
  const std::string text = messages_reply(static_cast<std::size_t>(state.range(0)));
  std::string body;
  for (auto _ : state) {
    auto reply = anthropic::deserialize_message(text);
    gateway::GatewayResponse neutral = anthropic::message_to_response(std::move(*reply), gateway::KeepSnapshot::No);
    const openai::CreateChatCompletionResponse rendered =
        openai::render_openai_response(std::move(neutral), "anthropic", 1);
    body.clear();
    rendered.write_json(body);
    benchmark::DoNotOptimize(body.data());
  }
  per_member(state);
}

// Shared by both stream-event benchmarks. The reader status and stream state are made fresh on
// each pass, so each event is parsed as the first on a new stream.
void messages_event_round_trip(benchmark::State& state, const std::string& text) {
  std::string body;
  for (auto _ : state) {
    anthropic::StreamReaderStatus status{.provider = "anthropic", .failed = false, .finished = false};
    auto event = anthropic::parse_stream_event(status, text);
    anthropic::MessageStreamState stream;
    std::optional<gateway::GatewayChunk> chunk =
        anthropic::stream_event_to_chunk(std::move(*event), stream);
    gateway::ToolCallNumbering numbering;
    const openai::CreateChatCompletionStreamResponse rendered =
        *openai::render_openai_chunk(std::move(*chunk), "anthropic", numbering, 1);
    body.clear();
    rendered.write_json(body);
    benchmark::DoNotOptimize(body.data());
  }
  per_member(state);
}

void messages_start_chunk_round_trip(benchmark::State& state) {
  messages_event_round_trip(state, messages_start_event(static_cast<std::size_t>(state.range(0))));
}

void messages_delta_chunk_round_trip(benchmark::State& state) {
  messages_event_round_trip(state, messages_delta_event(static_cast<std::size_t>(state.range(0))));
}

// Four sizes, from 10,000 to 100,000, so per_member can be compared across a tenfold range; times
// print in milliseconds.
void member_counts(benchmark::internal::Benchmark* b) {
  for (const int n : {10'000, 25'000, 50'000, 100'000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

// Every benchmark runs at each of the four member counts.
BENCHMARK(openai_reply_round_trip)->Apply(member_counts);
BENCHMARK(openai_chunk_round_trip)->Apply(member_counts);
BENCHMARK(openai_request_round_trip)->Apply(member_counts);
BENCHMARK(messages_request_render)->Apply(member_counts);
BENCHMARK(messages_reply_round_trip)->Apply(member_counts);
BENCHMARK(messages_start_chunk_round_trip)->Apply(member_counts);
BENCHMARK(messages_delta_chunk_round_trip)->Apply(member_counts);

// The figures only mean something if every fixture reads and renders.
bool fixtures_render() {
  // A small count keeps the check quick. It uses the same builders as the benchmarks, so a
  // malformed template fails here rather than during timing.
  constexpr std::size_t n = 100;
  if (!openai::CreateChatCompletionResponse::read_json(openai_reply(n))) return false;
  if (!openai::CreateChatCompletionStreamResponse::from_json("openai", openai_chunk(n))) return false;
  auto request = openai::CreateChatCompletionRequest::from_json(openai_request(n));
  if (!request) return false;
  // The request goes through translation and rendering, since a reading that succeeds could still
  // fail to render.
  if (!openai::render_openai_request(openai::gateway_request_from_openai(std::move(*request), "m"), "openai")) {
    return false;
  }
  if (!anthropic::render_messages_request(messages_request(n), "anthropic", 8192)) return false;
  if (!anthropic::deserialize_message(messages_reply(n))) return false;
  // Each event gets its own status and stream state, as in messages_event_round_trip, and must
  // both parse and convert to a chunk.
  for (const std::string& text : {messages_start_event(n), messages_delta_event(n)}) {
    anthropic::StreamReaderStatus status{.provider = "anthropic", .failed = false, .finished = false};
    auto event = anthropic::parse_stream_event(status, text);
    anthropic::MessageStreamState stream;
    if (!event || !anthropic::stream_event_to_chunk(std::move(*event), stream)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize runs first so it consumes the benchmark flags from argc and argv before anything
  // else.
  benchmark::Initialize(&argc, argv);
  // If any fixture fails, the program exits with 1 before a single benchmark runs, so no figures
  // are printed for inputs that do not round-trip.
  if (!fixtures_render()) {
    std::fprintf(stderr, "a fixture does not read or render\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
