// Small helpers for the translation tests: wire records and JSON values from
// literal JSON text, and records back to compact text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/types/extras.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace corvane::openai::fixtures {

// A JSON value from text the test itself wrote; malformed text is a fault of the test.
inline json::Value value_of(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::invalid_argument("test JSON does not read: " + value.error().to_string());
  return std::move(*value);
}

inline json::Object object_of(std::string_view text) { return std::move(value_of(text).as_object()); }

inline CreateChatCompletionRequest request_of(std::string_view text) {
  auto request = CreateChatCompletionRequest::from_json(text);
  if (!request) throw std::invalid_argument("test request does not read: " + request.error().to_string());
  return std::move(*request);
}

inline CreateChatCompletionResponse reply_of(std::string_view text) {
  auto reply = CreateChatCompletionResponse::read_json(text);
  if (!reply) throw std::invalid_argument("test reply does not read: " + reply.error().to_string());
  return std::move(*reply);
}

inline CreateChatCompletionStreamResponse chunk_of(std::string_view text) {
  auto chunk = CreateChatCompletionStreamResponse::from_json("openai", text);
  if (!chunk) throw std::invalid_argument("test chunk does not read: " + chunk.error().to_string());
  return std::move(*chunk);
}

// Top-level records by their own writer, nested ones by the codec's.
template <class Record>
std::string text_of(const Record& record) {
  if constexpr (requires(std::string & out) { record.write_json(out); }) {
    std::string out;
    record.write_json(out);
    return out;
  } else {
    return json::to_json(record);
  }
}

// The "openai_compat" entry of a record's Extras as compact text ("" when there is none).
inline std::string kept_text(const gateway::Extras& extras) {
  const auto entry = extras.find(gateway::OPENAI_COMPAT);
  return entry == extras.end() ? std::string() : json::to_string(entry->second);
}

inline gateway::Extras kept_extras(std::string_view object_text) {
  return gateway::wrap_openai_extras(object_of(object_text));
}

// Enough unknown members at one level that their names are looked up through an index.
inline constexpr int kManyMembers = 300;

// The members `"<prefix><i>":i` for i from `from` up to `to`, each after a
// comma; the one numbered `again` holds "again" instead, as a later copy of
// its name leaves it.
inline std::string numbered_members(std::string_view prefix, int from, int to, int again = -1) {
  std::string out;
  for (int i = from; i < to; ++i) {
    out += ",\"";
    out += prefix;
    out += std::to_string(i);
    out += "\":";
    out += i == again ? "\"again\"" : std::to_string(i);
  }
  return out;
}

// kManyMembers members as a reader meets them: numbered, then member 3 again.
inline std::string many_members(std::string_view prefix) {
  return numbered_members(prefix, 0, kManyMembers) + ",\"" + std::string(prefix) + "3\":\"again\"";
}

// The same members once read: member 3 holds its later value in its first place.
inline std::string many_members_read(std::string_view prefix) {
  return numbered_members(prefix, 0, kManyMembers, 3);
}

// Them again after one take from the front of the level they were appended
// to: the last member moved into the freed place.
inline std::string many_members_after_take(std::string_view prefix) {
  return numbered_members(prefix, kManyMembers - 1, kManyMembers) +
         numbered_members(prefix, 0, kManyMembers - 1, 3);
}

inline std::string fixture(std::string_view name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/" + std::string(name),
                   std::ios::binary);
  if (!in) throw std::invalid_argument("missing fixture " + std::string(name));
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace corvane::openai::fixtures
