// The JSON-text operations against the mock provider (a child process), with a
// bare libcurl loop over the same server for comparison, in one run.
//
// 1. Client CPU per whole request: json_client::chat_completions versus a
//    bare curl_easy_perform loop posting the same body. Goal: at most 1.3x.
//    CPU is this process's user + system time (the server is another process).
// 2. CPU per streamed chunk, one blocking json_client::next_chunk call each:
//    with the bytes already received (goal: at most 5 us) and with chunks
//    arriving 200 us apart (goal: at most 2x the received figure).
// 3. As many concurrent open streams as a client opens to one host (the mock
//    is one host): the C++ heap our layer holds per open stream (libcurl's
//    malloc not counted). Goal: under 20 KB.
// 4. A stream's tool-call numbering, which lives as long as the stream: the
//    C++ heap it holds per numbered tool call, with 1,000 tool calls and with
//    the limit's 100,000 in one choice and over 1,000 choices, and the time
//    to number each. Goal: at most 32 bytes per tool call. Measured first,
//    while no other thread allocates.
#include <curl/curl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/json_client.h"
#include "client/open_stream.h"
#include "gateway/types/tool_call_numbering.h"
#include "protocol/limits.h"
#include "fixtures.h"
#include "runtime/async.h"

namespace {
// Running total of the usable sizes of the blocks allocated by the replacement operator new and
// not yet freed. Relaxed order is enough because the code only reads the total between phases.
std::atomic<long long> g_live_bytes{0};
}  // namespace

// Adds malloc_usable_size rather than n, so allocator rounding is counted and delete subtracts
// exactly what was added. A zero size is raised to 1 so a request for zero bytes still gets a
// distinct block.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
// The array and sized forms forward here and to the plain delete below, so every C++ allocation
// and release passes through the one counter.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  // A null pointer returns before malloc_usable_size is consulted.
  if (!p) return;
  g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace corvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Adds user and system time for every thread of this process, in microseconds. The mock server's
// work, which runs in another process, is left out.
double cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

struct Mock {
  // The child's pid is kept so main can signal and reap it. stdin_fd is the write end of the
  // child's stdin, held open until main closes it.
  pid_t pid = -1;
  int stdin_fd = -1;
  unsigned port = 0;
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Forks and, in the child, points stdin and stdout at two pipes before starting the Python mock.
// The parent reads its first line byte by byte up to a newline or end of file. If the child dies
// or prints something else, the line does not match "PORT %u" and the run aborts.
Mock start_mock() {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  Mock mock;
  mock.pid = ::fork();
  if (mock.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("python3", "python3", CORVANE_SOURCE_DIR "/tests/fixtures/mock_provider.py", nullptr);
    // _Exit skips the atexit handlers and the stdio buffers that the forked child inherited from
    // the parent.
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  mock.stdin_fd = in[1];
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (std::sscanf(line.c_str(), "PORT %u", &mock.port) != 1) std::abort();
  return mock;
}

// Returning the full size tells libcurl every byte was consumed while the body is discarded.
size_t ignore_body(char*, size_t size, size_t count, void*) { return size * count; }

// A curl easy handle posting `body` to `url`, connection kept.
struct Bare {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string body;
  // The body is kept as a member because CURLOPT_POSTFIELDS stores the pointer rather than copying
  // the data, so the string must outlive every perform.
  Bare(const std::string& url, std::string text, const char* auth) : body(std::move(text)) {
    headers = curl_slist_append(headers, "content-type: application/json");
    headers = curl_slist_append(headers, auth);
    // An empty "Expect:" header stops libcurl from sending Expect: 100-continue and waiting on it
    // before the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignore_body);
    // An empty proxy string disables any proxy taken from the environment, so requests go straight
    // to loopback.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  }
  ~Bare() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  void perform() const {
    // Any transport error aborts the whole run, so no timed loop counts a failed request.
    if (curl_easy_perform(easy) != CURLE_OK) std::abort();
  }
};

void enqueue(const Mock& mock, const std::string& scripts) {
  // Each call uses a new handle that posts the script to the mock's control path.
  Bare control(mock.url() + "/_mock/responses", scripts, "x-control: 1");
  control.perform();
}

std::string write_roster(const Mock& mock) {
  // The pid in the path keeps two concurrent runs from sharing a file. The key comes from
  // CORVANE_BENCH_KEY, which main sets before it creates the client.
  const std::string path = "/tmp/corvane-bench-roster-" + std::to_string(::getpid()) + ".yaml";
  std::ofstream(path) << "providers:\n  mock:\n    base_url: " << mock.url()
                      << "/v1\n    env_api_key: CORVANE_BENCH_KEY\n    models:\n      mock/chat:\n"
                         "        supported_apis: [{api: openai_compat_chat_completions}, "
                         "{api: openai_compat_chat_completions_stream}]\n";
  return path;
}

constexpr std::string_view kRequest = R"({"model":"mock/chat","messages":[{"role":"user","content":"hi"}]})";

runtime::Async<int> many_requests(std::shared_ptr<const Client> client, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    auto reply = co_await json_client::chat_completions(client, std::string(kRequest));
    ok += reply ? 1 : 0;
  }
  co_return ok;
}

void whole_requests(const std::shared_ptr<const Client>& client, const Mock& mock) {
  constexpr int kRequests = 2000;
  // Fifty untimed requests open the client's connection first, and the bare handle's single
  // perform below does the same for its own connection.
  for (int i = 0; i < 50; ++i) {
    if (!runtime::block_on(json_client::chat_completions(client, std::string(kRequest))).value()) std::abort();
  }
  // The bare loop posts what our client posts for this request.
  const std::string body = R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})";
  Bare bare(mock.url() + "/v1/chat/completions", body, "Authorization: Bearer sk-bench");
  bare.perform();
  double start = cpu_us();
  for (int i = 0; i < kRequests; ++i) bare.perform();
  const double bare_cpu = (cpu_us() - start) / kRequests;

  start = cpu_us();
  for (int i = 0; i < kRequests; ++i) {
    auto reply = runtime::block_on(json_client::chat_completions(client, std::string(kRequest)));
    // Both layers are checked: the block_on task result, and the reply that chat_completions
    // returns.
    if (!reply || !*reply) std::abort();
  }
  const double ours = (cpu_us() - start) / kRequests;

  start = cpu_us();
  auto ok = runtime::block_on(many_requests(client, kRequests));
  if (!ok || *ok != kRequests) std::abort();
  const double in_task = (cpu_us() - start) / kRequests;
  std::printf("whole requests (%d each, mock provider on loopback, keep-alive)\n", kRequests);
  std::printf("  bare curl_easy_perform loop           %7.1f us CPU/request\n", bare_cpu);
  std::printf("  json_client::chat_completions, one blocking call each\n"
              "                                        %7.1f us CPU/request  (%.2fx, goal <= 1.3x)\n",
              ours, ours / bare_cpu);
  std::printf("  json_client::chat_completions, loop inside one task\n"
              "                                        %7.1f us CPU/request  (%.2fx)\n",
              in_task, in_task / bare_cpu);
}

// Builds a mock script whose chunks are SSE event strings, already escaped as JSON strings. Only
// the end "complete" appends a "data: [DONE]" event. Any other end, such as "stall", adds none.
std::string stream_script(int chunks, std::string_view end) {
  std::string events;
  const std::string chunk =
      R"("data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token\"},\"finish_reason\":null}]}\n\n")";
  // A comma goes before every chunk except the first.
  for (int i = 0; i < chunks; ++i) events += (i ? "," : "") + chunk;
  if (end == "complete") events += R"(,"data: [DONE]\n\n")";
  return R"({"path":"/v1/chat/completions","chunks":[)" + events + R"(],"end":")" + std::string(end) + "\"}";
}

std::string paced_script(int chunks, double gap_seconds) {
  std::string events;
  const std::string chunk =
      R"({"delay":)" + std::to_string(gap_seconds) +
      R"(,"text":"data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token\"},\"finish_reason\":null}]}\n\n"})";
  for (int i = 0; i < chunks; ++i) events += (i ? "," : "") + chunk;
  return R"({"path":"/v1/chat/completions","chunks":[)" + events + R"(,"data: [DONE]\n\n"]})";
}

std::shared_ptr<OpenStream> open_stream(const std::shared_ptr<const Client>& client) {
  auto stream = runtime::block_on(json_client::chat_completions_stream(client, std::string(kRequest)));
  if (!stream || !*stream) {
    std::fprintf(stderr, "the stream did not open: %s\n", stream ? stream->error().c_str() : "task failed");
    std::exit(1);
  }
  // Unwraps both the task result and the stream result. Either failure exits earlier.
  return **stream;
}

// Our CPU per chunk, each read by a blocking call of its own.
double cpu_per_blocking_next(const std::shared_ptr<OpenStream>& stream, int expected) {
  const double start = cpu_us();
  long chunks = 0;
  for (;;) {
    auto item = runtime::block_on(json_client::next_chunk(stream));
    // An outer failure is the task itself. An inner failure is an error from next_chunk.
    if (!item || !*item) {
      std::fprintf(stderr, "a chunk failed: %s\n", item ? item->error().c_str() : "task failed");
      std::exit(1);
    }
    // An empty innermost value marks the end of the stream.
    if (!**item) break;
    ++chunks;
  }
  const double per_chunk = (cpu_us() - start) / static_cast<double>(chunks);
  // The count is checked after the division, so a run with the wrong count exits before its figure
  // is used.
  if (chunks != expected) {
    std::fprintf(stderr, "the stream gave %ld chunks, not %d\n", chunks, expected);
    std::exit(1);
  }
  return per_chunk;
}

void streamed_chunks(const std::shared_ptr<const Client>& client, const Mock& mock) {
  constexpr int kReceived = 20'000;
  constexpr int kPaced = 2'000;
  constexpr double kGapSeconds = 200e-6;
  enqueue(mock, stream_script(kReceived, "complete"));
  auto stream = open_stream(client);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the whole body arrives meanwhile
  // CPU is the only thing measured here, so the half-second sleep above does not count toward it.
  const double received = cpu_per_blocking_next(stream, kReceived);
  enqueue(mock, paced_script(kPaced, kGapSeconds));
  const auto start = Clock::now();
  const double paced = cpu_per_blocking_next(open_stream(client), kPaced);
  // Wall time per chunk shows the gap actually achieved. For example, 2,000 chunks over 0.5 s
  // print 250 us.
  const double gap_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kPaced;
  std::printf("streamed chunks, one blocking next_chunk call each (first chunk read at opening)\n");
  std::printf("  bytes already received (%d chunks)   %7.2f us CPU/chunk  (goal <= 5 us)\n", kReceived, received);
  std::printf("  chunks about %.0f us apart (%d)       %7.2f us CPU/chunk  (%.2fx the received figure, goal <= 2x)\n",
              gap_us, kPaced, paced, paced / received);
}

runtime::Async<std::shared_ptr<OpenStream>> open_one(std::shared_ptr<const Client> client) {
  auto stream = co_await json_client::chat_completions_stream(client, std::string(kRequest));

  // value_or turns an open failure into a null pointer, which the waiting loop treats as a failed
  // stream.
  co_return stream.value_or(nullptr);
}

void open_streams(const std::shared_ptr<const Client>& client, const Mock& mock, int count) {
  std::string held = stream_script(1, "stall");
  // Inserting at position 1 puts "times":0 right after the script's opening brace.
  held.insert(1, R"("times":0,)");
  enqueue(mock, held);
  const long long heap_before = g_live_bytes.load();
  std::vector<std::shared_ptr<OpenStream>> streams;
  streams.reserve(count);
  for (int opened = 0; opened < count;) {
    // Streams open in waves of at most 500, spread over shards. For example, a count of 1,200
    // opens 500, 500, then 200.
    const int wave = std::min(500, count - opened);
    std::vector<runtime::Task<std::shared_ptr<OpenStream>>> tasks;
    for (int i = 0; i < wave; ++i) tasks.push_back(runtime::spawn(runtime::pick_shard(), open_one(client)));
    for (auto& task : tasks) {
      auto stream = std::move(task).wait();
      if (!stream || !*stream) {
        std::fprintf(stderr, "a stream failed to open\n");
        std::exit(1);
      }
      streams.push_back(std::move(*stream));
    }
    opened += wave;
  }
  // The vector reserved after heap_before is part of this difference, so its per-stream slot
  // counts toward each stream's figure.
  const long long heap_open = g_live_bytes.load();
  std::printf("%d concurrent open streams (first chunk read and held)\n", count);
  std::printf("  our C++ heap per open stream          %7.2f KB  (goal < 20 KB; libcurl's malloc not counted)\n",
              static_cast<double>(heap_open - heap_before) / 1024.0 / count);
  // Releases the benchmark's references to the streams before returning.
  streams.clear();
}

}  // namespace
}  // namespace corvane::bench

namespace corvane::bench {
namespace {

void tool_call_numbering() {
  std::printf("a stream's tool-call numbering\n");
  const struct {
    std::uint32_t calls;
    std::uint32_t choices;
  } cases[] = {{1'000, 1}, {100'000, 1}, {100'000, 1'000}};
  for (const auto& c : cases) {
    const long long before = g_live_bytes.load();
    long long held = 0;
    const auto start = Clock::now();
    {
      gateway::ToolCallNumbering numbering;
      for (std::uint32_t k = 0; k < c.calls; ++k) {
        // Any failed numbering exits, so the table only reports cases where every call was
        // numbered.
        if (!numbering.caller_index(k % c.choices, 3 * k + 1)) std::exit(1);
      }
      // Read while the numbering is still in scope, so this is the heap it holds when full.
      held = g_live_bytes.load() - before;
    }
    // The end time is taken after the scope closes, so the time per call includes destroying the
    // numbering.
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    std::printf("  %7u tool calls in %5u choice(s)  %5.1f bytes and %5.1f ns each  "
                "(goal: at most 32 bytes: %s)\n",
                c.calls, c.choices, static_cast<double>(held) / c.calls, ns / c.calls,
                held <= 32LL * c.calls ? "met" : "MISSED");
  }
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane::bench;
  // argv[1], read with atoi, overrides the default stream count, the per-host connection limit.
  const int streams = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(corvane::protocol::kMaxConnectionsPerHost);
  // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tool_call_numbering();  // first, while no other thread allocates
  raise_file_limit(streams);
  const Mock mock = start_mock();
  const std::string roster = write_roster(mock);
  ::setenv("CORVANE_BENCH_KEY", "sk-bench", 1);
  auto config = corvane::ClientConfig{};
  config.specs_path = roster;
  // The key variable is set above before the client is created from the roster.
  auto client = corvane::Client::create(std::move(config));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
    return 1;
  }
  whole_requests(*client, mock);
  streamed_chunks(*client, mock);
  open_streams(*client, mock, streams);
  // Closes the mock's stdin, sends SIGTERM, then waits so the child is reaped before exit.
  std::remove(roster.c_str());
  ::close(mock.stdin_fd);
  ::kill(mock.pid, SIGTERM);
  ::waitpid(mock.pid, nullptr, 0);
  return 0;
}
