/*
 * Reads a whole regular file into a string under a byte limit and checks that its text is valid,
 * and words the fault of a path that holds a control character. The path is opened without
 * blocking and checked with fstat for being a regular file within the limit. read_all then reads
 * it in chunks, checks the limit again as bytes arrive and validates the result. Descriptor closes
 * the file on every return path.
 */
#include "os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text/concat.h"
#include "text/control.h"
#include "text/utf8.h"

namespace corvane {

namespace {

// Size of each read, 65536 bytes; read_all keeps a buffer of this size on its stack.
constexpr std::size_t kChunk = std::size_t{1} << 16;

std::string reason(int error) {
  return std::strerror(error);  // NOLINT(concurrency-mt-unsafe): glibc's messages are static
}

// Closes the descriptor it owns.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // A negative value, as a failed open gives, is never closed, so a failed open can be wrapped
  // before it is checked.
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string_view kind_of(mode_t mode) noexcept {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

std::string over_limit(std::size_t max_bytes) {
  return text::concat("larger than the limit of ", std::to_string(max_bytes), " bytes");
}

// Reads to the end, or refuses once more than `max_bytes` have come.
std::expected<std::string, std::string> read_all(int fd, std::size_t max_bytes, std::size_t expected_size) {
  std::string text;
  // The fstat size only sizes the reservation; the loop still enforces the limit, because the file
  // may grow while it is read.
  if (expected_size > 0) text.reserve(expected_size);
  char buffer[kChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(reason(errno));
    }
    if (n == 0) break;
    // Comparing against the room left cannot underflow because text never exceeds max_bytes; e.g.
    // with a limit of 100 and 90 bytes held, a read of 11 bytes is refused.
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) return std::unexpected(over_limit(max_bytes));
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (auto fault = text::validate(text)) return std::unexpected(fault->describe());
  return text;
}

}  // namespace

std::expected<std::string, std::string> read_regular_text_file(const std::string& path,
                                                               std::size_t max_bytes) {
  // O_NONBLOCK lets open return at once on a FIFO with no writer, so fstat can refuse it before
  // any read waits.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(reason(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(reason(errno));
  // A directory gets the words the system has for reading one.
  if (S_ISDIR(status.st_mode)) return std::unexpected(reason(EISDIR));
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(text::concat("not a regular file but ", kind_of(status.st_mode)));
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // A file of exactly max_bytes is accepted.
  if (size > max_bytes) return std::unexpected(over_limit(max_bytes));
  return read_all(fd.get(), max_bytes, static_cast<std::size_t>(size));
}

std::optional<std::string> path_fault(std::string_view key, std::string_view path) {
  if (!text::has_control(path)) return std::nullopt;
  return text::concat(key, " holds a control character, which a file path cannot carry; remove it");
}

}  // namespace corvane
