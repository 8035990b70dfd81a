// Reading a whole file as UTF-8 text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The contents of the regular file `path`, of at most `max_bytes`, or the
// system's reason they cannot be had (a missing or unreadable file, or bytes
// that are not UTF-8).
// The path is opened without waiting, so a FIFO (which would wait for a
// writer) or a device (which may never end) is refused before anything is
// read, as is a file larger than the limit; a file that grows past the limit
// while it is read is refused too.
[[nodiscard]] std::expected<std::string, std::string> read_regular_text_file(const std::string& path,
                                                                             std::size_t max_bytes);

// Why the path `key` gives is refused, or nothing when it is not: a control
// character, as every configuration text refuses (see text::is_control). At a
// NUL the system would cut the path short and open another file.
[[nodiscard]] std::optional<std::string> path_fault(std::string_view key, std::string_view path);

}  // namespace corvane
