// Reading a whole file as UTF-8 text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace corvane {

// The file's contents, or the system's reason they cannot be had (a missing
// or unreadable file, or bytes that are not UTF-8).
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::string& path);

// The same for a path that must name a regular file of at most `max_bytes`.
// The path is opened without waiting, so a FIFO (which would wait for a
// writer) or a device (which may never end) is refused before anything is
// read, as is a file larger than the limit; a file that grows past the limit
// while it is read is refused too.
[[nodiscard]] std::expected<std::string, std::string> read_regular_text_file(const std::string& path,
                                                                             std::size_t max_bytes);

}  // namespace corvane
