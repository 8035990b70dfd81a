// Reading a whole file as UTF-8 text.
#pragma once

#include <expected>
#include <string>

namespace corvane {

// The file's contents, or the system's reason they cannot be had (a missing
// or unreadable file, or bytes that are not UTF-8).
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::string& path);

}  // namespace corvane
