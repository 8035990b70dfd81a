#include "protocol/sse.h"

#include <cstring>
#include <utility>

namespace corvane::protocol {
namespace {

constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point starting at `s[i]`, in text already known to be UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& width) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  width = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t c = width == 1 ? b : b & (0x7f >> width);
  for (std::size_t k = 1; k < width; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return c;
}

// Trims Unicode white space from both ends of UTF-8 text.
void trim(std::string& s) {
  std::size_t width = 0;
  std::size_t begin = 0;
  while (begin < s.size() && is_white_space(decode_at(s, begin, width))) begin += width;
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(s[lead]) & 0xc0) == 0x80) --lead;
    if (!is_white_space(decode_at(s, lead, width))) break;
    end = lead;
  }
  s.erase(end);
  s.erase(0, begin);
}

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

}  // namespace

void SseReader::feed(std::string_view bytes) {
  // Drop the lines already framed before growing, so the buffer holds only
  // the unfinished line.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::expected<std::optional<std::string>, text::Utf8Error> SseReader::next_event() {
  if (at_body_start_) {
    const std::string_view head = std::string_view(buffer_).substr(start_);
    // The mark may arrive split over chunks: wait until it is whole or ruled out.
    if (head.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(head)) return std::nullopt;
    if (head.starts_with(kByteOrderMark)) start_ += kByteOrderMark.size();
    at_body_start_ = false;
  }
  while (!done_ && start_ < buffer_.size()) {
    const char* line_start = buffer_.data() + start_;
    const std::size_t available = buffer_.size() - start_;
    const void* lf = std::memchr(line_start + scanned_, '\n', available - scanned_);
    if (lf == nullptr) {
      scanned_ = available;  // the next search starts where this one ended
      break;
    }
    std::string_view line(line_start, static_cast<const char*>(lf) - line_start);
    start_ += line.size() + 1;
    scanned_ = 0;

    if (std::optional<text::Utf8Error> fault = text::validate(line)) return std::unexpected(*fault);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (std::optional<std::string> data = finish_event()) {
        release_framed();
        return data;
      }
      continue;
    }
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (!data_.empty()) data_.push_back('\n');
    data_.append(line);
  }
  return std::nullopt;
}

void SseReader::release_framed() {
  // A large event's line would otherwise stay in the buffer, beside the event
  // handed out and all that is built from it, until more bytes arrive. The
  // bytes kept are moved only when no more than those dropped, so that moving
  // them costs no more than the framing did.
  if (start_ < kReleasedFramedBytes || buffer_.size() - start_ > start_) return;
  buffer_.erase(0, start_);
  buffer_.shrink_to_fit();
  start_ = 0;
}

std::optional<std::string> SseReader::finish_event() {
  std::string data = std::exchange(data_, {});
  trim(data);
  if (data.empty()) return std::nullopt;
  if (sentinel_ && data == *sentinel_) {
    done_ = true;
    return std::nullopt;
  }
  return data;
}

}  // namespace corvane::protocol
