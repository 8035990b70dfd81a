// Peak heap of one whole request through json_client::chat_completions, from
// the request text to the reply, against the size of the text (the baseline,
// measured in the same run). The text the operation is handed is the one
// copy of the caller's text the binding makes; the caller's own Python `str`
// adds one more text to the figure bench/peak_memory.py measures.
//
// Goals, the caller's text included: one request with 100 MB of content at
// most 5x the text; 1,000,000 small messages at most 10x.
//
// The provider is a loopback server on a thread of this process that reads
// each request whole (its bytes are not counted: it reads into one reused
// buffer) and answers with a fixed reply.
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
#include "heap_meter.h"
#include "loopback.h"
#include "runtime/async.h"

namespace {

using namespace corvane;
using bench::read_request;
using bench::start_loopback_server;

constexpr std::string_view kReply =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";

// Serves requests on one kept-alive connection at a time, forever.
void serve(int listener) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    while (read_request(fd, buffer)) {
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(kReply.size()) + "\r\n\r\n" + std::string(kReply);
      if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
    ::close(fd);
  }
}

std::shared_ptr<const Client> make_client(unsigned port, const std::string& roster) {
  std::string text = "providers:\n  local:\n    base_url: http://127.0.0.1:" + std::to_string(port);
  text += "/v1\n    auth: none\n    models:\n";
  text += "      local/m: {supported_apis: [{api: openai_compat_chat_completions}]}\n";
  return bench::client_on_roster(roster, text);
}

void measure(const std::shared_ptr<const Client>& client, const char* name, std::string text, double goal) {
  text.shrink_to_fit();  // as the binding makes it: exactly the caller's text
  const double size = static_cast<double>(text.size());
  std::int64_t peak = 0;
  {
    auto op = json_client::chat_completions(client, std::move(text));
    peak = bench::peak_heap_of([&] {
      auto reply = runtime::block_on(std::move(op));
      if (!reply || !*reply) {
        std::fprintf(stderr, "the request failed: %s\n", reply && !*reply ? reply->error().c_str() : "task");
        std::exit(1);
      }
    });
  }
  // The operation already holds the text when the meter starts: count it in, and the caller's own text.
  const double ratio = (static_cast<double>(peak) + 2 * size) / size;
  std::printf(
      "  %-26s text %6.1f MB  peak heap of the call %7.1f MB  with the caller's text: %4.1fx"
      "  (goal <= %g: %s)\n",
      name, size / 1e6, static_cast<double>(peak) / 1e6, ratio, goal, ratio <= goal ? "met" : "NOT met");
}

}  // namespace

int main() {
  const unsigned port = start_loopback_server(serve);
  const std::string roster = (std::filesystem::temp_directory_path() /
                              ("corvane-memory-bench-" + std::to_string(::getpid()) + ".yaml"))
                                 .string();
  auto client = make_client(port, roster);
  // The first request starts the runtime and opens the connection: not counted.
  if (!runtime::block_on(json_client::chat_completions(
          client, R"({"model":"local/m","messages":[{"role":"user","content":"warm"}]})"))) {
    return 1;
  }

  std::printf("peak heap of one whole request, against its text\n");
  std::string big = R"({"model":"local/m","messages":[{"role":"user","content":")";
  big.append(100'000'000, 'a');
  big += R"("}]})";
  measure(client, "one message of 100 MB", std::move(big), 5);

  std::string many = R"({"model":"local/m","messages":[)";
  for (int i = 0; i < 1'000'000; ++i) {
    if (i > 0) many += ',';
    many += R"({"role":"user","content":"hello"})";
  }
  many += "]}";
  measure(client, "1,000,000 small messages", std::move(many), 10);
  std::filesystem::remove(roster);
  return 0;
}
