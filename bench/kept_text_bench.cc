// Writing a value kept as its text (json::write_kept_text), as a reply's
// unknown members are written, over ~60 MiB texts where names repeat: a
// repeated name is written once, at its first place, with its last value, so
// a writer that puts members in order level by level can pay for each
// level's whole subtree again. First objects nested 118 deep, each level
// holding ~0.5 MiB of strings, then many small objects (the most objects
// whose members must be listed before they are written, per byte). Each
// shape is timed (best of three) and its peak heap given per byte of text
// (the output included; the text not).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "heap_meter.h"
#include "json/kept_text.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = 60u << 20;
constexpr int kLevels = 118;

// An array of short strings of about `bytes` bytes.
std::string bulk(std::size_t bytes) {
  const std::string item = '"' + std::string(60, 'x') + '"';
  std::string out = "[" + item;
  while (out.size() + item.size() + 2 < bytes) out += ',' + item;
  out += ']';
  return out;
}

// kLevels objects nested in one another: each level is `open`, the next
// level, then `close`; the innermost holds `innermost`.
std::string nested(const std::string& open, const std::string& innermost, const std::string& close) {
  std::string out;
  out.reserve(kLevels * (open.size() + close.size()) + innermost.size());
  for (int i = 0; i < kLevels; ++i) out += open;
  out += innermost;
  for (int i = 0; i < kLevels; ++i) out += close;
  return out;
}

void measure(const char* name, const std::string& text) {
  if (!json::parse(text)) {
    std::fprintf(stderr, "%s: the text does not read\n", name);
    std::exit(1);
  }
  double best = 1e9;
  std::size_t written = 0;
  for (int run = 0; run < 3; ++run) {
    std::string out;
    const auto start = Clock::now();
    json::write_kept_text(text, out);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    written = out.size();
  }
  const std::int64_t peak = bench::peak_heap_of([&] {
    std::string out;
    json::write_kept_text(text, out);
  });
  std::printf("  %-56s %5.1f MiB -> %5.1f MiB  %7.3f s  peak heap %.2f x text\n", name,
              static_cast<double>(text.size()) / (1 << 20), static_cast<double>(written) / (1 << 20), best,
              static_cast<double>(peak) / static_cast<double>(text.size()));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string b = bulk(kBytes / kLevels);
  std::printf("writing kept text: %d nested levels, then many small objects\n", kLevels);
  measure("no name repeated (for comparison)",
          nested(R"({"k":0,"bulk":)" + b + R"(,"next":)", "0", R"(,"j":1})"));
  measure("each level repeats a name around the next level",
          nested(R"({"k":0,"bulk":)" + b + R"(,"next":)", "0", R"(,"k":1})"));
  measure("each level's repeated name holds the next level last",
          nested(R"({"next":0,"bulk":)" + b + R"(,"next":)", "0", "}"));
  measure("each level drops the next level for a later value",
          nested(R"({"next":)", b, R"(,"bulk":)" + b + R"(,"next":0})"));
  // Many small objects that repeat a name: on their own, holding one that
  // does, those held by an object that repeats a name, and chains of them
  // as deep as text nests.
  const auto tiny = [](const std::string& item) {
    std::string out = "[" + item;
    while (out.size() + item.size() + 2 < kBytes) out += "," + item;
    return out + "]";
  };
  measure("tiny objects, each repeating a name", tiny(R"({"a":0,"a":1})"));
  measure("tiny objects repeating a name around one that does", tiny(R"({"a":{"b":0,"b":1},"a":0})"));
  measure("the same, in an object that repeats a name",
          R"({"k":0,"t":)" + tiny(R"({"a":{"b":0,"b":1},"a":0})") + R"(,"k":1})");
  std::string chain;
  for (int i = 0; i < 120; ++i) chain += R"({"":0,"":)";
  chain += "0" + std::string(120, '}');
  measure("chains of 120, each repeating a name around the next",
          R"({"k":0,"t":)" + tiny(chain) + R"(,"k":1})");
  return 0;
}
