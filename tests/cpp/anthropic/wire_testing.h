// Helpers for the Messages wire record tests: read a value or a text as a
// record and show what came of it, the record written back or the fault.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace corvane::anthropic::testing {

// `text` parsed, read by `read` (a value reader), and written back; or the fault.
// The text and value writers must agree member for member.
template <class Read>
std::string value_round_trip(std::string_view text, Read read) {
  auto value = json::parse(text);
  if (!value) return "unreadable test input: " + value.error().to_string();
  auto record = read(*value);
  if (!record) return record.error().to_string();
  const std::string written = json::to_json(*record);
  EXPECT_EQ(written, json::to_string(json::to_value(*record))) << text;
  return written;
}

// A file of tests/fixtures/anthropic, whole.
inline std::string fixture(std::string_view name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/anthropic/" + std::string(name),
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text without the whitespace between tokens, as the writers write it.
inline std::string compact(std::string_view text) {
  auto value = json::parse(text);
  return value ? json::to_string(*value) : "unreadable: " + value.error().to_string();
}

struct Row {
  std::string given;
  std::string want;  // the text written back, or the fault
};

}  // namespace corvane::anthropic::testing
