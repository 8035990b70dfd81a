// Helpers for the chat-completions wire record tests: read a text as a record
// and show what came of it, either the record written back or the fault.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "json/record.h"

namespace corvane::openai::testing {

// The record read from `text` and written back, or the reader's fault.
template <class T>
std::string round_trip(std::string_view text) {
  auto read = json::from_json<T>(text);
  return read ? json::to_json(*read) : read.error().to_string();
}

// A golden file of tests/fixtures/openai_compat, without its final newline.
inline std::string fixture(std::string_view name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/openai_compat/" + std::string(name),
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct Row {
  std::string given;
  std::string want;  // the text written back, or the fault
};

}  // namespace corvane::openai::testing
