#include "protocol/sse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/sse_replay.h"

namespace corvane::protocol {
namespace {

using testing::replay;
using Seen = std::vector<std::string>;

const std::optional<std::string> kDone = "[DONE]";

struct Case {
  std::string_view name;
  std::optional<std::string> sentinel;
  std::string_view body;
  Seen seen;
};

const Case kCases[] = {
    {"events then the sentinel", kDone, "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "END"}},
    {"no space after the colon", kDone, "data:x\n\ndata:[DONE]\n\n", {"x", "END"}},
    {"only one space is dropped, the rest trimmed", std::nullopt, "data:   x  \n\n", {"x", "TRUNCATED"}},
    {"CRLF lines", kDone, "data: a\r\n\r\ndata: [DONE]\r\n\r\n", {"a", "END"}},
    {"a lone CR does not end a line", std::nullopt, "data: a\rdata: b\n\n", {"a\rdata: b", "TRUNCATED"}},
    {"only the CR before LF is dropped", std::nullopt, "data: a\r\r\n\n", {"a", "TRUNCATED"}},
    {"data lines join with LF", std::nullopt, "data: a\ndata:b\ndata:  c\n\n", {"a\nb\n c", "TRUNCATED"}},
    {"an empty first data line adds no LF", std::nullopt, "data:\ndata: x\n\n", {"x", "TRUNCATED"}},
    {"comments, other fields and look-alikes are skipped",
     std::nullopt,
     ": keep-alive\nevent: message_start\nid: 7\nretry: 10\ndata\nDATA: no\n data: no\nx\ndata: y\n\n",
     {"y", "TRUNCATED"}},
    {"blank lines without data yield nothing",
     std::nullopt,
     "\n\r\n\n: c\n\ndata: a\n\n",
     {"a", "TRUNCATED"}},
    {"Unicode white space is trimmed",
     std::nullopt,
     "data: \xc2\xa0\xe3\x80\x80x y\xe2\x80\x83\t\n\n",
     {"x y", "TRUNCATED"}},
    {"an event of white space only is no event",
     kDone,
     "data:  \ndata: \xe2\x80\xa8\n\ndata: [DONE]\n\n",
     {"END"}},
    {"the sentinel with spaces around it", kDone, "data:   [DONE]  \n\n", {"END"}},
    {"the sentinel must be the whole data",
     kDone,
     "data: [DONE]x\n\ndata: [DONE]\ndata: x\n\n",
     {"[DONE]x", "[DONE]\nx", "TRUNCATED"}},
    {"without a sentinel [DONE] is data", std::nullopt, "data: [DONE]\n\n", {"[DONE]", "TRUNCATED"}},
    {"nothing after the sentinel is read", kDone, "data: [DONE]\n\ndata: late\n\n\xff\n", {"END"}},
    {"a body that closes without the sentinel", kDone, "data: a\n\n", {"a", "TRUNCATED"}},
    {"an event without its blank line is flushed at the end",
     kDone,
     "data: a\ndata: b\n",
     {"a\nb", "TRUNCATED"}},
    {"a sentinel without its blank line still ends the stream", kDone, "data: [DONE]\n", {"END"}},
    {"an unterminated last line is dropped", kDone, "data: a\n\ndata: [DONE]", {"a", "TRUNCATED"}},
    {"an unterminated data line is not flushed", std::nullopt, "data: a\ndata: b", {"a", "TRUNCATED"}},
    {"an empty body", kDone, "", {"TRUNCATED"}},
    {"bad UTF-8 in a comment line",
     kDone,
     "data: a\n\n: \xff\n\ndata: b\n\n",
     {"a", "error: invalid utf-8 sequence of 1 bytes from index 2"}},
    {"a sequence cut short by the end of the line",
     kDone,
     "data: \xe2\x82\n",
     {"error: incomplete utf-8 byte sequence from index 6"}},
    {"a CR does not complete a sequence",
     kDone,
     "data: ab\xf0\x9f\x98\r\n",
     {"error: invalid utf-8 sequence of 3 bytes from index 8"}},
    {"a surrogate", kDone, "data: \xed\xa0\x80\n", {"error: invalid utf-8 sequence of 1 bytes from index 6"}},
    {"an overlong form",
     kDone,
     "data: \xc0\xaf\n",
     {"error: invalid utf-8 sequence of 1 bytes from index 6"}},
    {"a line is checked even inside a pending event",
     kDone,
     "data: a\nevent: \xe2\x82x\n\n",
     {"error: invalid utf-8 sequence of 2 bytes from index 7"}},
    {"bad bytes after the last LF are never looked at", kDone, "data: a\n\n\xff", {"a", "TRUNCATED"}},
    {"a leading byte-order mark is dropped", kDone, "\xef\xbb\xbf" "data: a\n\n", {"a", "TRUNCATED"}},
    {"a byte-order mark alone", kDone, "\xef\xbb\xbf", {"TRUNCATED"}},
    {"only one leading mark is dropped",
     kDone,
     "\xef\xbb\xbf\xef\xbb\xbf" "data: a\n\ndata: b\n\n",
     {"b", "TRUNCATED"}},
    {"a mark after the start is data", kDone, "data: \xef\xbb\xbf" "a\n\n", {"\xef\xbb\xbf" "a", "TRUNCATED"}},
    {"half a mark is not UTF-8",
     kDone,
     "\xef\xbb" "data: a\n\n",
     {"error: invalid utf-8 sequence of 2 bytes from index 0"}},
    {"multi-byte text passes whole",
     kDone,
     "data: h\xc3\xa9llo \xf0\x9f\x98\x80\n\n",
     {"h\xc3\xa9llo \xf0\x9f\x98\x80", "TRUNCATED"}},
};

TEST(SseReader, FramesEventsByTheTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay(c.sentinel, c.body), c.seen);
  }
}

// The same bytes give the same events however the body is cut into chunks.
TEST(SseReader, EverySplitOfTheBodyGivesTheSameEvents) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string_view body = c.body;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    EXPECT_EQ(replay(c.sentinel, bytes), c.seen) << "byte by byte";
    for (std::size_t i = 0; i <= body.size(); ++i) {
      for (std::size_t j = i; j <= body.size(); ++j) {
        const std::string_view pieces[] = {body.substr(0, i), body.substr(i, j - i), body.substr(j)};
        ASSERT_EQ(replay(c.sentinel, pieces), c.seen) << "split at " << i << " and " << j;
      }
    }
  }
}

TEST(SseReader, YieldsAnEventAsSoonAsItsBlankLineArrives) {
  SseReader reader(kDone);
  reader.feed("data: a\n");
  EXPECT_EQ(reader.next_event(), std::nullopt);
  reader.feed("\ndata: b");
  EXPECT_EQ(reader.next_event(), "a");
  EXPECT_EQ(reader.next_event(), std::nullopt);
  reader.feed("\n\n");
  EXPECT_EQ(reader.next_event(), "b");
  EXPECT_FALSE(reader.done());
}

TEST(SseReader, KeepsLongLinesWhole) {
  const std::string payload(1 << 20, 'x');
  SseReader reader;
  reader.feed("data: ");
  for (std::size_t i = 0; i < payload.size(); i += 4096) {
    reader.feed(std::string_view(payload).substr(i, 4096));
    ASSERT_EQ(reader.next_event(), std::nullopt);
  }
  reader.feed("\n\n");
  EXPECT_EQ(reader.next_event(), payload);
}

// Once a large event is handed out its line leaves the buffer; the lines
// after it, whole or not, are framed as if it had stayed.
TEST(SseReader, FramesWhatFollowsALargeEvent) {
  const std::string payload(1 << 17, 'x');
  SseReader reader(kDone);
  reader.feed("data: " + payload + "\r\n\r\ndata: b\n\ndata: c");
  EXPECT_EQ(reader.next_event(), payload);
  EXPECT_EQ(reader.unframed_bytes(), std::string_view("data: b\n\ndata: c").size());
  EXPECT_EQ(reader.next_event(), "b");
  EXPECT_EQ(reader.next_event(), std::nullopt);
  reader.feed("\n\ndata: " + payload + "\n\ndata: [DONE]\n");
  EXPECT_EQ(reader.next_event(), "c");
  EXPECT_EQ(reader.next_event(), payload);
  EXPECT_EQ(reader.next_event(), std::nullopt);
  reader.feed("\n");
  EXPECT_EQ(reader.next_event(), std::nullopt);
  EXPECT_TRUE(reader.done());

  // More left unframed than the event before it held.
  SseReader longer(kDone);
  longer.feed("data: " + payload + "\n\ndata: " + payload + payload);
  EXPECT_EQ(longer.next_event(), payload);
  EXPECT_EQ(longer.next_event(), std::nullopt);
  longer.feed("\n\n");
  EXPECT_EQ(longer.next_event(), payload + payload);
}

}  // namespace
}  // namespace corvane::protocol
