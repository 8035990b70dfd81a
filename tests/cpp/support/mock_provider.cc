/*
 * Runs the Python mock provider as a child process and talks to it over loopback HTTP. start
 * spawns python3 with pipes on the child's stdin and stdout, learns the port from the "PORT n"
 * line, and keeps only the write end of stdin. Closing that end in the destructor tells the child
 * to leave. exchange makes one Connection: close request per call and reads until EOF. enqueue,
 * requests and reset are control calls built on exchange that fail the test on any status other
 * than 200.
 */
#include "support/mock_provider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

extern char** environ;

namespace corvane::testing {
namespace {

// The path is fixed at compile time by pasting the source-directory macro before the relative
// path.
constexpr const char* kScript = CORVANE_SOURCE_DIR "/tests/fixtures/mock_provider.py";

// Reads the mock's first line ("PORT <n>") from its stdout.
std::uint16_t read_port(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 64 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  unsigned port = 0;
  // Returns 0 for a missing line, a line that does not parse or a port out of range; start reports
  // that as a failure.
  if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0 || port > 65535) return 0;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

MockProvider::MockProvider() { start({}); }

// tls_ only changes the scheme that url() returns.
MockProvider::MockProvider(const Tls& tls) : tls_(true) { start({"--tls", tls.cert_pem, tls.key_pem}); }

void MockProvider::start(std::vector<std::string> args) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions still give the child
  // its stdin and stdout, since dup2 clears that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes for the mock provider";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string python = "python3", script = kScript;
  std::vector<char*> argv = {python.data(), script.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawnp looks up python3 in PATH, and the child gets this process's environment.
  int spawned = ::posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    ADD_FAILURE() << "cannot start python3 " << kScript;
    return;
  }
  // Blocks until the mock prints its port line or closes its stdout.
  port_ = read_port(out[0]);
  ::close(out[0]);
  if (port_ == 0) ADD_FAILURE() << "the mock provider did not report its port";
}

MockProvider::~MockProvider() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ < 0) return;
  // It leaves when its stdin closes; one that hangs is killed after a while.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string MockProvider::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

MockProvider::Reply MockProvider::exchange(std::string_view method, std::string_view path,
                                           std::string_view body) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request =
      std::string(method) + " " + std::string(path) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + std::string(body);
  Reply reply;
  // A failed connect leaves status 0 and an empty body.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buffer[16384];
    // Reads until the mock closes the connection, which the Connection: close header asks it to
    // do.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
    std::size_t head_end = response.find("\r\n\r\n");
    if (response.starts_with("HTTP/1.1 ") && head_end != std::string::npos) {
      // The status is the number after the nine bytes of "HTTP/1.1 "; a reply of another version,
      // or one without a complete head, leaves status 0.
      reply.status = std::atoi(response.c_str() + 9);
      reply.body = response.substr(head_end + 4);
    }
  }
  ::close(fd);
  return reply;
}

void MockProvider::enqueue(std::string_view scripts_json) const {
  Reply reply = exchange("POST", "/_mock/responses", scripts_json);
  EXPECT_EQ(reply.status, 200) << "the mock provider refused the scripts: " << reply.body;
}

std::string MockProvider::requests() const {
  Reply reply = exchange("GET", "/_mock/requests");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.body;
}

void MockProvider::reset() const {
  Reply reply = exchange("POST", "/_mock/reset");
  EXPECT_EQ(reply.status, 200) << reply.body;
}

}  // namespace corvane::testing
