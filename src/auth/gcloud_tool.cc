#include "auth/gcloud_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "auth/token_endpoint.h"
#include "runtime/async.h"
#include "runtime/first_use.h"
#include "runtime/runtime.h"
#include "text/concat.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace corvane::auth {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxOutput = 1 << 20;
// How often a tool's exit is looked for where it cannot be watched.
constexpr std::chrono::milliseconds kExitPollInterval{10};

struct ToolOutput {
  std::string out;
  std::optional<std::string> failure;
};

// The runs of the tool under way, each in a process group of its own: the
// tool is a script, and what it starts (the SDK's interpreter, a helper) must
// end with it. A run ends its group when it ends, however it ends; the end of
// the process, or of the interpreter it serves, ends those still running,
// since nothing of a run goes on past it.
class RunningTools {
 public:
  // Never destroyed: runs may still end on their own threads during exit.
  static RunningTools& get() {
    static constinit std::atomic<RunningTools*> running{nullptr};
    return runtime::made_on_first_use(running, [] { return new RunningTools(); });  // NOLINT(cppcoreguidelines-owning-memory)
  }

  void add(pid_t group) {
    const std::lock_guard hold(mutex());
    if (!exit_hook_) exit_hook_ = std::atexit(&RunningTools::end_all_at_exit) == 0;
    groups_.push_back({group, ::getpid()});
  }

  // Kills every process of `group` and forgets it. Its leader must not have
  // been reaped yet: until it is, no other process can take its id.
  void end(pid_t group) {
    const std::lock_guard hold(mutex());
    ::kill(-group, SIGKILL);
    std::erase_if(groups_, [&](const Group& g) { return g.leader == group; });
  }

  // Kills every group this process started. Their runs reap them as they end.
  void end_all() {
    const std::lock_guard hold(mutex());
    for (const Group& group : groups_) {
      if (group.owner == ::getpid()) ::kill(-group.leader, SIGKILL);
    }
  }

 private:
  struct Group {
    pid_t leader;
    pid_t owner;  // the process that started it: a child of a fork inherits the list, not the runs
  };

  // A process lock: a child of fork finds it free (see runtime::ProcessLock).
  static std::mutex& mutex() { return runtime::process_lock(runtime::ProcessLock::kToolRuns); }

  static void end_all_at_exit() { get().end_all(); }

  std::vector<Group> groups_;  // guarded by mutex()
  bool exit_hook_ = false;     // guarded by mutex()
};

// The signal a run's guard waits for: the death of this process, or an end
// asked of the guard.
constexpr int kGuardSignal = SIGTERM;

// The guard's life, in the child: only system calls, made directly, as a
// child forked from a process with threads may take no lock (not even the
// sanitizers' own). It leads the group the tool will run in, holds nothing
// of this process open (sockets, pipes), and waits: for the run to end the
// group, itself included, or for its parent-death signal, upon which it
// ends the group itself. A parent that died before the signal was asked for
// is seen in the parent's id, which is then init's or a reaper's.
[[noreturn]] void guard_group(pid_t parent, const sigset_t* awaited) {
  (void)::syscall(SYS_setpgid, 0, 0);
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
    for (int fd = 0; fd < 65536; ++fd) (void)::syscall(SYS_close, fd);
  }
  // Failing, the guard only waits: the run still ends the group as it ends.
  (void)::syscall(SYS_prctl, PR_SET_PDEATHSIG, kGuardSignal, 0, 0, 0);
  if (::syscall(SYS_getppid) == parent) {
    while (::syscall(SYS_rt_sigtimedwait, awaited, nullptr, nullptr, _NSIG / 8) < 0) {
    }
  }
  (void)::syscall(SYS_kill, 0, SIGKILL);
  ::_exit(0);
}

// Starts the guard of a run (see guard_group), the leader of the process group
// the tool is then started in; its id, or -1 with errno set. Nothing runs
// when this process exits by a signal or by _exit, so the guard's
// parent-death signal is what ends the tool then. That signal follows the
// thread that forks the guard rather than the process; that thread goes on
// to wait for the run, which ends the guard before the thread can leave.
pid_t start_guard() {
  const pid_t parent = ::getpid();
  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, kGuardSignal);
  sigset_t kept;
  // Blocked before the fork, so that the guard is born with it blocked: a
  // signal come before its wait would end the guard alone.
  if (const int failed = ::pthread_sigmask(SIG_BLOCK, &awaited, &kept); failed != 0) {
    errno = failed;
    return -1;
  }
  // No fork handlers run: they take locks, and the guard needs none.
  const pid_t pid = ::_Fork();
  if (pid == 0) guard_group(parent, &awaited);
  const int fork_error = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  // Set by both, so that the tool can join the group whichever comes first.
  if (pid > 0) (void)::setpgid(pid, pid);
  errno = fork_error;
  return pid;
}

// "60 seconds", or "500 milliseconds" for a limit of a part of a second.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return text::concat(std::to_string(limit.count() / 1000), " seconds");
  return text::concat(std::to_string(limit.count()), " milliseconds");
}

// Ends a run of the tool early, from any thread: the run watches the read end
// along with the tool's output.
class ToolStop {
 public:
  ToolStop() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ToolStop(const ToolStop&) = delete;
  ToolStop& operator=(const ToolStop&) = delete;
  ~ToolStop() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  [[nodiscard]] bool usable() const noexcept { return fds_[0] >= 0; }
  [[nodiscard]] int watched() const noexcept { return fds_[0]; }
  void stop() const noexcept {
    const char byte = 0;
    if (fds_[1] >= 0) (void)!::write(fds_[1], &byte, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

// Waits until the tool has exited, keeping the watch the read kept: a tool
// that closed its output and runs on is given up on as one that writes
// nothing is. Nothing when it exited, else why it is to be killed; either
// way it is left unreaped, so that its group can still be ended. Watches the
// tool's process descriptor where the system has one, or looks again every
// few milliseconds.
std::optional<std::string> await_exit(pid_t pid, const ToolStop& stop,
                                      std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<std::string> failure;
  for (;;) {
    siginfo_t info{};
    const int looked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // Failing, it was reaped elsewhere (SIGCHLD ignored): nothing is known.
    if ((looked == 0 && info.si_pid == pid) || (looked < 0 && errno != EINTR)) break;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      failure = text::concat("the gcloud tool did not finish within ", limit_text(limit));
      break;
    }
    pollfd wait[2] = {{stop.watched(), POLLIN, 0}, {exited, POLLIN, 0}};
    const auto interval = exited >= 0 ? left : std::min<std::chrono::milliseconds>(left, kExitPollInterval);
    (void)::poll(wait, exited >= 0 ? 2 : 1, static_cast<int>(interval.count()));
    if (wait[0].revents != 0) {
      failure = "the gcloud tool was stopped: the call waiting for it gave up";
      break;
    }
  }
  if (exited >= 0) ::close(exited);
  return failure;
}

// Runs the tool in a process group of its own and collects its standard
// output, giving up when it takes longer than `limit` or `stop` is told to.
// However the run ends, the whole group is ended before the tool is reaped.
ToolOutput run_tool(const std::string& path, std::chrono::milliseconds limit, const ToolStop& stop) {
  const pid_t guard = start_guard();
  if (guard < 0) {
    return {{}, text::concat("the gcloud tool could not be started: ", std::strerror(errno))};  // NOLINT(concurrency-mt-unsafe)
  }
  RunningTools::get().add(guard);
  // Ends the guard's group, the tool with it, and reaps the guard.
  auto end_group = [guard] {
    RunningTools::get().end(guard);
    while (::waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  int pipe_fds[2];
  if (!stop.usable() || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    end_group();
    return {{}, "the gcloud tool could not be started: no pipe"};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The guard's group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, guard);
  std::string arg0 = path, arg1 = "config", arg2 = "config-helper", arg3 = "--format=json";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    end_group();
    return {{}, text::concat("the gcloud tool could not be started: ", std::strerror(spawned))};  // NOLINT(concurrency-mt-unsafe)
  }
  // Watched along with the output: once the tool has exited, what it wrote
  // is its answer, though what it left running holds the output open.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool tool_done = false;
  ToolOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      result.failure = text::concat("the gcloud tool did not finish within ", limit_text(limit));
      break;
    }
    pollfd wait[3] = {{pipe_fds[0], POLLIN, 0}, {stop.watched(), POLLIN, 0}, {exited, POLLIN, 0}};
    // Exited: only what is there already is read.
    const int ready = ::poll(wait, exited >= 0 && !tool_done ? 3 : 2, tool_done ? 0 : static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && tool_done) break;
    if (ready <= 0) continue;
    if (wait[1].revents != 0) {
      result.failure = "the gcloud tool was stopped: the call waiting for it gave up";
      break;
    }
    if (wait[2].revents != 0) tool_done = true;
    if (wait[0].revents == 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.out.size() + static_cast<std::size_t>(n) > kMaxOutput) {
      result.failure = "the gcloud tool wrote more than 1 MiB";
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (exited >= 0) ::close(exited);
  if (!result.failure) result.failure = await_exit(pid, stop, deadline, limit);
  // What the tool left running goes with it; a tool given up on is killed.
  end_group();
  int status = 0;
  // Failing, it was reaped elsewhere (SIGCHLD ignored): nothing is known.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.failure) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      result.failure = text::concat("the gcloud tool exited with status ", std::to_string(WEXITSTATUS(status)),
                                    "; run `gcloud auth login` to sign in");
    } else if (!WIFEXITED(status)) {
      result.failure = "the gcloud tool was ended by a signal";
    }
  }
  return result;
}

// The tool run on a thread kept for long waits, as a task its caller can stop
// waiting for: a run may wait out its whole limit, and one no call waits for
// goes on (its token may still come), which on the blocking pool would hold
// its few threads from every other client's work.
runtime::Async<ToolOutput> run_tool_blocking(std::string path, std::chrono::milliseconds limit,
                                             std::shared_ptr<const ToolStop> stop) {
  // Named first: GCC 12 mishandles a capturing lambda built inside a co_await.
  auto run = [path = std::move(path), limit, stop = std::move(stop)] { return run_tool(path, limit, *stop); };
  co_return co_await runtime::run_long_wait(std::move(run));
}

// Stops the run when the call leaves, however it leaves.
struct StopOnExit {
  std::shared_ptr<const ToolStop> stop;
  ~StopOnExit() { stop->stop(); }
};

class GcloudTool final : public AccessTokenProvider {
 public:
  GcloudTool(std::string path, std::chrono::milliseconds limit) : path_(std::move(path)), limit_(limit) {}

  runtime::Async<std::expected<AccessToken, std::string>> access_token(std::string_view /*scope*/) override {
    // A fetch that is ended (no call waits for it any more, or its credential
    // is gone) ends the tool and what it started, rather than leave them to
    // run out the tool's limit on a thread of the blocking pool.
    auto stop = std::make_shared<const ToolStop>();
    const StopOnExit stop_on_exit{stop};
    auto task = runtime::spawn(runtime::pick_shard(), run_tool_blocking(path_, limit_, stop));
    auto ran = co_await std::move(task).join();
    if (!ran) {
      co_return std::unexpected(text::concat("the gcloud tool could not be run",
                                             ran.error().message.empty() ? "" : ": ", ran.error().message));
    }
    ToolOutput output = std::move(*ran);
    if (output.failure) co_return std::unexpected(std::move(*output.failure));
    auto reply = parse_json_object(output.out, "the output of the gcloud tool");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const json::Object* object = reply->if_object();
    const json::Value* credential = object->find("credential");
    const std::string* token = credential ? string_member(*credential, "access_token") : nullptr;
    const std::string* expiry = credential ? string_member(*credential, "token_expiry") : nullptr;
    if (!token || token->empty()) co_return std::unexpected(std::string("the gcloud tool printed no access token"));
    if (!expiry) co_return std::unexpected(std::string("the gcloud tool printed no token expiry"));
    auto expires = parse_rfc3339(*expiry);
    if (!expires) co_return std::unexpected(std::string("the gcloud tool printed a token expiry that is not an RFC 3339 time"));
    co_return AccessToken{*token, *expires};
  }

  [[nodiscard]] std::string name() const override { return "the gcloud tool"; }

 private:
  std::string path_;
  std::chrono::milliseconds limit_;
};

bool parse_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return std::from_chars(text.data() + at, text.data() + at + count, out).ec == std::errc{};
}

}  // namespace

std::optional<std::string> find_gcloud(const EnvLookup& env) {
  auto path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = text::concat(dir, "/gcloud");
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<WallTime> parse_rfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!parse_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !parse_digits(text, 5, 2, month) ||
      text[7] != '-' || !parse_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !parse_digits(text, 11, 2, hour) || text[13] != ':' || !parse_digits(text, 14, 2, minute) || text[16] != ':' ||
      !parse_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    long long scale = 100'000'000;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh = 0, om = 0;
    if (!parse_digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !parse_digits(text, at + 4, 2, om)) {
      return std::nullopt;
    }
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return WallTime(std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour) +
                  std::chrono::minutes(minute) + std::chrono::seconds(second) - offset + fraction);
}

void end_tool_runs() noexcept { RunningTools::get().end_all(); }

std::shared_ptr<AccessTokenProvider> gcloud_tool(std::string path, std::chrono::milliseconds limit) {
  return std::make_shared<GcloudTool>(std::move(path), limit);
}

}  // namespace corvane::auth
