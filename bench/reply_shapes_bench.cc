// The worst multiple of peak heap over body size, for each protocol and form
// (OpenAI-compatible whole reply and chunk, Anthropic whole reply and stream
// event), over replies built of many small values where they cost the most:
// arrays of tiny values, objects of tiny members, arrays nested to the depth
// limit and objects that repeat names, each held by a member the client does
// not know (at the level of the reply, of a choice or block, and of a message
// or delta) and by a known member that holds any JSON (log-probability bytes,
// an Anthropic tool call's input, an annotation of a kind of its own).
//
// Then lists of known records a provider may make long with tiny elements
// (annotations, tool calls, content blocks): each is bounded by a count, so
// each is measured at the most elements its limit lets through and at the
// body or event limit, where it is refused.
//
// A shape past what one reply may make the client hold in all (members held
// apart, listed records) is refused, and the peak until the refusal is what
// counts.
//
// Each call takes the whole client path: the provider's bytes read, the
// provider record read, made neutral, rendered for the caller and written as
// text. Goal: at most 8x the body for every shape, so that a reply under the
// 128 MiB body limit (or an event under the 64 MiB event limit) stays near
// 1 GiB. `--large` takes each shape near those limits; the default takes a
// quarter of them, which gives the same multiples. `--lists` measures only
// the known lists.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/json_client.h"
#include "client/open_stream.h"
#include "gateway/types/limits.h"
#include "heap_meter.h"
#include "json/reader.h"
#include "loopback.h"
#include "runtime/async.h"

namespace {

using namespace corvane;

constexpr double kGoal = 8;

// ---- the small values ------------------------------------------------------

// Text of about `bytes` bytes.
using Filler = std::string (*)(std::size_t bytes);

std::string tiny_values(std::size_t bytes) {
  std::string out = "[";
  while (out.size() + 2 < bytes) out += "0,";
  out += "0]";
  return out;
}

// A short distinct name for each i: letters and digits.
void append_name(std::size_t i, std::string& out, std::string_view prefix = {}) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  out += '"';
  out += prefix;
  do {
    out += kChars[i % 62];
    i /= 62;
  } while (i != 0);
  out += '"';
}

std::string tiny_members(std::size_t bytes) {
  std::string out = "{";
  for (std::size_t i = 0; out.size() + 8 < bytes; ++i) {
    if (i > 0) out += ',';
    append_name(i, out);
    out += ":0";
  }
  out += '}';
  return out;
}

// Tiny members of the object at the place itself, marked for unknown_at.
std::string own_tiny_members(std::size_t bytes) {
  std::string out = "{\"\x01";
  for (std::size_t i = 0; out.size() + 8 < bytes; ++i) {
    out += ',';
    append_name(i, out, "_");  // never a known member's name
    out += ":0";
  }
  out += '}';
  return out;
}

// Arrays nested `depth` deep, repeated: [[[...[]...]],[[...]],...].
std::string nested_to(std::size_t bytes, int depth) {
  std::string chain(static_cast<std::size_t>(depth), '[');
  chain.append(static_cast<std::size_t>(depth), ']');
  std::string out = "[";
  while (out.size() + chain.size() + 1 < bytes) {
    if (out.size() > 1) out += ',';
    out += chain;
  }
  out += ']';
  return out;
}

// Chains of tiny objects `depth` deep, each repeating a name around the
// next, held by an object that repeats a name (whose `[` and `{` take two more
// levels): the most objects whose kept members are listed before they are
// written.
std::string repeated_names(std::size_t bytes, int depth) {
  std::string chain;
  for (int i = 0; i < depth; ++i) chain += R"({"":0,"":)";
  chain += "0" + std::string(static_cast<std::size_t>(depth), '}');
  std::string out = R"({"k":0,"t":[)" + chain;
  while (out.size() + chain.size() + 10 < bytes) out += "," + chain;
  out += R"(],"k":1})";
  return out;
}

// ---- the replies -----------------------------------------------------------

// Where a shape stands in a reply: a place for an unknown member at each
// level, or a known member.
enum class Place { Reply, Choice, Message, Known };

const char* place_name(Place place) {
  switch (place) {
    case Place::Reply: return "unknown, reply level";
    case Place::Choice: return "unknown, choice/block level";
    case Place::Message: return "unknown, message/delta level";
    case Place::Known: return "known member";
  }
  return "";
}

// A value whose members are spliced into the object that would hold it: the
// object's own unknown members, rather than one unknown member's value.
bool spliced(const std::string& value) { return value.starts_with("{\"\x01"); }

std::string unknown_at(Place want, Place here, const std::string& value) {
  if (want != here) return "";
  if (spliced(value)) return value.substr(3, value.size() - 4);
  return ",\"x\":" + value;
}

// The reply levels nest this deep above a member's value, at most.
constexpr int kLevelsAbove = 6;

std::string openai_whole(Place place, const std::string& value) {
  std::string message =
      R"({"role":"assistant","content":"a")" + unknown_at(place, Place::Message, value) + "}";
  std::string choice = R"({"index":0,"message":)" + message + R"(,"finish_reason":"stop")";
  if (place == Place::Known) {
    // One token whose bytes are the shape (the only value of a known member
    // a reply may make long without records).
    choice += R"(,"logprobs":{"content":[{"token":"a","logprob":-1,"bytes":)" + value +
              R"(,"top_logprobs":[]}],"refusal":null})";
  }
  choice += unknown_at(place, Place::Choice, value) + "}";
  return R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[)" + choice + "]" +
         unknown_at(place, Place::Reply, value) + "}";
}

std::string openai_chunk(Place place, const std::string& value) {
  std::string delta = R"({"content":"a")" + unknown_at(place, Place::Message, value) + "}";
  std::string choice = R"({"index":0,"delta":)" + delta + R"(,"finish_reason":null)";
  if (place == Place::Known) {
    choice += R"(,"logprobs":{"content":[{"token":"a","logprob":-1,"bytes":)" + value +
              R"(,"top_logprobs":[]}],"refusal":null})";
  }
  choice += unknown_at(place, Place::Choice, value) + "}";
  return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[)" + choice + "]" +
         unknown_at(place, Place::Reply, value) + "}";
}

std::string anthropic_whole(Place place, const std::string& value) {
  std::string block = place == Place::Known
                          ? R"({"type":"tool_use","id":"t","name":"f","input":)" + value + "}"
                          : R"({"type":"text","text":"a")" + unknown_at(place, Place::Choice, value) + "}";
  std::string usage =
      R"({"input_tokens":1,"output_tokens":1)" + unknown_at(place, Place::Message, value) + "}";
  return R"({"id":"msg","type":"message","role":"assistant","model":"m","content":[)" + block +
         R"(],"stop_reason":"end_turn","stop_sequence":null,"usage":)" + usage +
         unknown_at(place, Place::Reply, value) + "}";
}

// The stream's one large event, after a small message_start.
std::string anthropic_event(Place place, const std::string& value) {
  if (place == Place::Known) {
    return R"({"type":"content_block_start","index":0,)"
           R"("content_block":{"type":"tool_use","id":"t","name":"f","input":)" +
           value + "}}";
  }
  const std::string x = unknown_at(place, place, value);
  if (place == Place::Reply) {
    return R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""})" + x + "}";
  }
  if (place == Place::Choice) {
    return R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"")" + x + "}}";
  }
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a")" + x + "}}";
}

std::string sse(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

std::string anthropic_stream(const std::string& event) {
  std::string out =
      sse("message_start", R"({"type":"message_start","message":{"id":"msg","type":"message",)"
                           R"("role":"assistant","model":"m","content":[],"stop_reason":null,)"
                           R"("stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}}})");
  const bool starts_block = event.find(R"("content_block_start")") != std::string::npos;
  if (!starts_block) {
    out += sse("content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  }
  out += sse(starts_block ? "content_block_start" : "content_block_delta", event);
  out += sse("content_block_stop", R"({"type":"content_block_stop","index":0})");
  out += sse("message_stop", R"({"type":"message_stop"})");
  return out;
}

// ---- measuring ---------------------------------------------------------------

std::string request_for(const char* model, bool stream) {
  return std::string(R"({"model":")") + model + R"(",)" + (stream ? R"("stream":true,)" : "") +
         R"("max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
}

std::int64_t measure_whole(const std::shared_ptr<const Client>& client, const char* model) {
  const std::string request = request_for(model, false);
  return bench::peak_heap_of([&] {
    auto reply = runtime::block_on(json_client::chat_completions(client, request));
    if (!reply) bench::fail("task");
    if (!*reply) bench::fail(reply->error());
  });
}

// The same, where the call may fail (past a limit): the peak until the
// failure is what counts.
std::int64_t measure_whole_or_refused(const std::shared_ptr<const Client>& client, const char* model,
                                      bool& refused) {
  const std::string request = request_for(model, false);
  return bench::peak_heap_of([&] {
    auto reply = runtime::block_on(json_client::chat_completions(client, request));
    if (!reply) bench::fail("task");
    refused = !*reply;
  });
}

// Every chunk of the stream is read; the large event's is what counts.
std::int64_t measure_stream_or_refused(const std::shared_ptr<const Client>& client, const char* model,
                                       bool& refused) {
  const std::string request = request_for(model, true);
  refused = false;
  return bench::peak_heap_of([&] {
    auto stream = runtime::block_on(json_client::chat_completions_stream(client, request));
    if (!stream) bench::fail("task");
    if (!*stream) {
      refused = true;
      return;
    }
    for (;;) {
      auto chunk = runtime::block_on(json_client::next_chunk(**stream));
      if (!chunk) bench::fail("task");
      if (!*chunk) {
        refused = true;
        return;
      }
      if (!**chunk) break;
    }
  });
}

// `count` elements made by `element(i)`, or as many as fit in `bytes` when
// `count` is 0.
std::string list_of(std::size_t count, std::size_t bytes,
                    const std::function<std::string(std::size_t)>& element) {
  std::string out = "[";
  for (std::size_t i = 0; count == 0 ? out.size() + 64 < bytes : i < count; ++i) {
    if (i > 0) out += ',';
    out += element(i);
  }
  out += ']';
  return out;
}

enum class Form { OpenAiWhole, OpenAiChunk, AnthropicWhole, AnthropicEvent };

const char* form_name(Form form) {
  switch (form) {
    case Form::OpenAiWhole: return "OpenAI-compatible whole reply";
    case Form::OpenAiChunk: return "OpenAI-compatible chunk";
    case Form::AnthropicWhole: return "Anthropic whole reply";
    case Form::AnthropicEvent: return "Anthropic stream event";
  }
  return "";
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> fill;
};

}  // namespace

int main(int argc, char** argv) {
  const bool large = argc > 1 && std::string_view(argv[1]) == "--large";
  // `--lists` measures only the known lists.
  const bool lists_only = argc > 1 && std::string_view(argv[1]) == "--lists";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned port = bench::start_loopback_server(bench::serve_answer);
  const std::string roster = (std::filesystem::temp_directory_path() /
                              ("corvane-reply-shapes-bench-" + std::to_string(::getpid()) + ".yaml"))
                                 .string();
  auto client = bench::client_for_both_protocols(port, roster);
  bench::answer_with(openai_whole(Place::Reply, "0"), false);
  measure_whole(client, "oa/m");  // starts the runtime and the connection: not counted

  // Below the body (128 MiB) and event (64 MiB) limits, with room for the
  // rest of the reply.
  const std::size_t whole_size = large ? 120u << 20 : 30u << 20;
  const std::size_t event_size = large ? 60u << 20 : 15u << 20;
  const std::vector<Shape> shapes = {
      {"tiny values", tiny_values},
      {"tiny members", tiny_members},
      {"own tiny members", own_tiny_members},
      {"nested to the limit", [](std::size_t n) { return nested_to(n, json::kMaxDepth - kLevelsAbove); }},
      {"repeated names", [](std::size_t n) { return repeated_names(n, json::kMaxDepth - kLevelsAbove - 2); }},
  };
  const std::vector<Place> places = {Place::Reply, Place::Choice, Place::Message, Place::Known};

  std::printf("peak heap over body, for replies of many small values (goal <= %g)\n", kGoal);
  std::map<Form, std::pair<double, std::string>> worst;
  for (const Form form : {Form::OpenAiWhole, Form::OpenAiChunk, Form::AnthropicWhole, Form::AnthropicEvent}) {
    if (lists_only) break;
    const bool whole = form == Form::OpenAiWhole || form == Form::AnthropicWhole;
    for (const Place place : places) {
      for (const Shape& shape : shapes) {
        // Log-probability bytes are a list of numbers: only tiny values fit there.
        if (place == Place::Known && ((form == Form::OpenAiWhole || form == Form::OpenAiChunk)
                                          ? std::string_view(shape.name) != "tiny values"
                                          : std::string_view(shape.name) == "own tiny members")) {
          continue;
        }
        const std::string value = shape.fill(whole ? whole_size : event_size);
        std::string body;
        std::size_t counted = 0;
        std::int64_t peak = 0;
        bool refused = false;
        switch (form) {
          case Form::OpenAiWhole:
            body = openai_whole(place, value);
            counted = body.size();
            bench::answer_with(body, false);
            std::string().swap(body);
            peak = measure_whole_or_refused(client, "oa/m", refused);
            break;
          case Form::OpenAiChunk:
            body = openai_chunk(place, value);
            counted = body.size();
            bench::answer_with("data: " + body + "\n\ndata: [DONE]\n\n", true);
            std::string().swap(body);
            peak = measure_stream_or_refused(client, "oa/m", refused);
            break;
          case Form::AnthropicWhole:
            body = anthropic_whole(place, value);
            counted = body.size();
            bench::answer_with(body, false);
            std::string().swap(body);
            peak = measure_whole_or_refused(client, "an/m", refused);
            break;
          case Form::AnthropicEvent:
            body = anthropic_event(place, value);
            counted = body.size();
            bench::answer_with(anthropic_stream(body), true);
            std::string().swap(body);
            peak = measure_stream_or_refused(client, "an/m", refused);
            break;
        }
        const double ratio = static_cast<double>(peak) / static_cast<double>(counted);
        std::printf("  %-30s %-30s %-20s body %6.1f MiB  peak %7.1f MiB  %5.2fx  %s\n", form_name(form),
                    place_name(place), shape.name, static_cast<double>(counted) / (1 << 20),
                    static_cast<double>(peak) / (1 << 20), ratio, refused ? "refused" : "read");
        auto& [most, which] = worst[form];
        if (ratio > most) {
          most = ratio;
          which = std::string(place_name(place)) + ", " + shape.name;
        }
      }
    }
  }
  // Known lists of tiny records, at their limit and at the body or event
  // limit (refused).
  struct ListShape {
    Form form;
    const char* name;
    std::function<std::string(std::size_t)> element;
    std::function<std::string(const std::string&)> body;  // from the list's text
    // Elements that bring the body to its limit: the list's own, or, for a
    // list of choices each holding a list (or members), as many choices as
    // bring the lists (or members) of all to the limit in all.
    std::size_t at_limit = gateway::kMaxListedRecords;
  };
  const auto constant = [](std::string text) { return [text](std::size_t) { return text; }; };
  const auto openai_message = [](const char* member) {
    return [member](const std::string& list) {
      return R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
             R"("message":{"role":"assistant","content":"a",")" +
             std::string(member) + "\":" + list + R"(},"finish_reason":"stop"}]})";
    };
  };
  const auto openai_delta_calls = [](const std::string& list) {
    return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,)"
           R"("delta":{"tool_calls":)" +
           list + R"(},"finish_reason":null}]})";
  };
  const auto anthropic_content = [](const std::string& list) {
    return R"({"id":"msg","type":"message","role":"assistant","model":"m","content":)" + list +
           R"(,"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})";
  };
  const auto message_start = [](const std::string& list) {
    return R"({"type":"message_start","message":{"id":"msg","type":"message","role":"assistant","model":"m",)"
           R"("content":)" +
           list +
           R"(,"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}}})";
  };
  const auto openai_choices = [](const std::string& list) {
    return R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":)" + list + "}";
  };
  const auto openai_chunk_choices = [](const std::string& list) {
    return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":)" + list + "}";
  };
  // `n` copies of `element`, comma separated.
  const auto repeated = [](std::string_view element, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += element;
    }
    return out;
  };
  // Choices that each hold 100 tiny records of one list, or 100 members of
  // their own.
  constexpr std::size_t kPerChoice = 100;
  const std::string annotated_choice = R"({"index":0,"message":{"role":"assistant","content":"a","annotations":[)" +
                                       repeated("{}", kPerChoice) + R"(]},"finish_reason":"stop"})";
  const std::string calling_choice =
      R"({"index":0,"delta":{"tool_calls":[)" + repeated(R"({"index":0})", kPerChoice) + R"(]},"finish_reason":null})";
  std::string wide_choice = R"({"index":0,"message":{"role":"assistant","content":"a"},"finish_reason":"stop")";
  for (std::size_t i = 0; i < kPerChoice; ++i) {
    wide_choice += ',';
    append_name(i, wide_choice, "_");
    wide_choice += ":0";
  }
  wide_choice += '}';
  const std::vector<ListShape> lists = {
      {Form::OpenAiWhole, "choices of 100 annotations {}", constant(annotated_choice), openai_choices,
       gateway::kMaxListedRecords / kPerChoice},
      {Form::OpenAiChunk, "choices of 100 delta tool_calls", constant(calling_choice), openai_chunk_choices,
       gateway::kMaxListedRecords / kPerChoice},
      {Form::OpenAiWhole, "choices of 100 own members", constant(wide_choice), openai_choices,
       gateway::kMaxHeldMembers / kPerChoice},
      {Form::OpenAiWhole, "message annotations {}", constant("{}"), openai_message("annotations")},
      {Form::OpenAiWhole, "message annotations {\"a\":0}", constant(R"({"a":0})"),
       openai_message("annotations")},
      {Form::OpenAiWhole, "message tool_calls",
       constant(R"({"id":"","function":{"arguments":"","name":""}})"), openai_message("tool_calls")},
      {Form::OpenAiChunk, "delta tool_calls, one index", constant(R"({"index":0})"), openai_delta_calls},
      {Form::OpenAiChunk, "delta tool_calls, distinct indexes",
       [](std::size_t i) { return R"({"index":)" + std::to_string(i) + "}"; }, openai_delta_calls},
      {Form::AnthropicWhole, "content {\"type\":\"x\"}", constant(R"({"type":"x"})"), anthropic_content},
      {Form::AnthropicWhole, "content of tool_use",
       constant(R"({"type":"tool_use","id":"","name":"","input":0})"), anthropic_content},
      {Form::AnthropicEvent, "message_start text blocks", constant(R"({"type":"text","text":""})"),
       message_start},
      {Form::AnthropicEvent, "message_start content [0,0,...]", constant("0"), message_start},
  };
  std::printf("known lists of tiny records: at their limit of %zu (in all), and at the body or event limit\n",
              gateway::kMaxListedRecords);
  std::map<Form, std::pair<double, std::string>> worst_at_limit;
  std::map<Form, std::pair<double, std::string>> worst_full;
  for (const ListShape& shape : lists) {
    const bool whole = shape.form == Form::OpenAiWhole || shape.form == Form::AnthropicWhole;
    for (const bool full : {false, true}) {
      const std::string list =
          list_of(full ? 0 : shape.at_limit, whole ? whole_size : event_size, shape.element);
      std::string body = shape.body(list);
      const std::size_t counted = body.size();
      bool refused = false;
      std::int64_t peak = 0;
      switch (shape.form) {
        case Form::OpenAiWhole:
        case Form::AnthropicWhole:
          bench::answer_with(body, false);
          std::string().swap(body);
          peak = measure_whole_or_refused(client, shape.form == Form::OpenAiWhole ? "oa/m" : "an/m", refused);
          break;
        case Form::OpenAiChunk:
          bench::answer_with("data: " + body + "\n\ndata: [DONE]\n\n", true);
          std::string().swap(body);
          peak = measure_stream_or_refused(client, "oa/m", refused);
          break;
        case Form::AnthropicEvent:
          bench::answer_with(sse("message_start", body) + sse("message_stop", R"({"type":"message_stop"})"), true);
          std::string().swap(body);
          peak = measure_stream_or_refused(client, "an/m", refused);
          break;
      }
      const double ratio = static_cast<double>(peak) / static_cast<double>(counted);
      std::printf("  %-30s %-36s body %8.3f MiB  peak %7.1f MiB  %7.2fx  %s\n", form_name(shape.form),
                  shape.name, static_cast<double>(counted) / (1 << 20), static_cast<double>(peak) / (1 << 20),
                  ratio, refused ? "refused" : "read");
      auto& [most, which] = (full ? worst_full : worst_at_limit)[shape.form];
      if (ratio > most) {
        most = ratio;
        which = shape.name;
      }
    }
  }
  // Log probabilities: known records a long completion makes many of, with
  // no limit on their count; and a known list of strings.
  std::printf("log-probability records, and a known list of strings\n");
  for (const bool stream : {false, true}) {
    if (lists_only) break;
    const std::size_t size = stream ? event_size : whole_size;
    struct LogprobRow {
      const char* name;
      std::string content;
    };
    const LogprobRow rows[] = {
        {"one token of many top_logprobs",
         R"([{"token":"","logprob":0,"top_logprobs":)" +
             list_of(0, size, [](std::size_t) { return std::string(R"({"token":"","logprob":0})"); }) + "}]"},
        {"many tokens", list_of(0, size, [](std::size_t) {
           return std::string(R"({"token":"","logprob":0,"top_logprobs":[]})");
         })},
    };
    for (const LogprobRow& row : rows) {
      const std::string logprobs = R"({"content":)" + row.content + R"(,"refusal":null})";
      std::string body =
          stream ? R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,)"
                   R"("delta":{"content":"a"},"finish_reason":null,"logprobs":)" +
                       logprobs + "}]}"
                 : R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                   R"("message":{"role":"assistant","content":"a"},"finish_reason":"stop","logprobs":)" +
                       logprobs + "}]}";
      const std::size_t counted = body.size();
      bool refused = false;
      std::int64_t peak = 0;
      if (stream) {
        bench::answer_with("data: " + body + "\n\ndata: [DONE]\n\n", true);
        std::string().swap(body);
        peak = measure_stream_or_refused(client, "oa/m", refused);
      } else {
        bench::answer_with(body, false);
        std::string().swap(body);
        peak = measure_whole_or_refused(client, "oa/m", refused);
      }
      const double ratio = static_cast<double>(peak) / static_cast<double>(counted);
      std::printf("  %-30s %-32s body %6.1f MiB  peak %7.1f MiB  %5.2fx  %s %s\n",
                  form_name(stream ? Form::OpenAiChunk : Form::OpenAiWhole), row.name,
                  static_cast<double>(counted) / (1 << 20), static_cast<double>(peak) / (1 << 20), ratio,
                  refused ? "refused" : "read", ratio <= kGoal ? "met" : "NOT met");
    }
  }

  // A moderation result's list of strings: a known list of tiny values.
  if (!lists_only) {
    std::string body =
        R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"a"},"finish_reason":"stop"}],"moderation":{"input":{)"
        R"("model":"m","type":"t","results":[{"categories":{},"category_scores":{},"flagged":false,)"
        R"("category_applied_input_types":{"a":)" +
        list_of(0, whole_size, [](std::size_t) { return std::string(R"("")"); }) + "}}]}}}";
    const std::size_t counted = body.size();
    bench::answer_with(body, false);
    std::string().swap(body);
    bool refused = false;
    const std::int64_t peak = measure_whole_or_refused(client, "oa/m", refused);
    const double ratio = static_cast<double>(peak) / static_cast<double>(counted);
    std::printf("  %-30s %-32s body %6.1f MiB  peak %7.1f MiB  %5.2fx  %s %s\n", form_name(Form::OpenAiWhole),
                "moderation list of strings", static_cast<double>(counted) / (1 << 20),
                static_cast<double>(peak) / (1 << 20), ratio, refused ? "refused" : "read",
                ratio <= kGoal ? "met" : "NOT met");
  }

  // Replies that are not what was asked for, read again for the error they
  // may carry: a failed status's body, and a stream payload that is no chunk.
  std::printf("error replies of many small values\n");
  for (const Shape& shape : shapes) {
    if (lists_only) break;
    const std::string value = shape.fill(whole_size);
    const std::string error =
        spliced(value) ? R"({"error":{"message":"m")" + value.substr(3) + "}" : R"({"error":{"message":"m","x":)" + value + "}}";
    const std::string top = R"({"error":{"message":"m"},"x":)" + value + "}";
    struct ErrorRow {
      const char* name;
      const std::string* body;
      int status;
      const char* model;
    };
    for (const ErrorRow& row : {ErrorRow{"status 500, in error, OpenAI-compatible", &error, 500, "oa/m"},
                                ErrorRow{"status 500, beside error, Anthropic", &top, 500, "an/m"},
                                ErrorRow{"stream payload that is no chunk", &top, 200, "oa/m"}}) {
      bool refused = false;
      std::int64_t peak = 0;
      if (row.status == 200) {
        bench::answer_with("data: " + *row.body + "\n\ndata: [DONE]\n\n", true);
        peak = measure_stream_or_refused(client, row.model, refused);
      } else {
        bench::answer_with(*row.body, false, row.status);
        peak = measure_whole_or_refused(client, row.model, refused);
      }
      const double ratio = static_cast<double>(peak) / static_cast<double>(row.body->size());
      std::printf("  %-40s %-20s body %6.1f MiB  peak %7.1f MiB  %5.2fx  %s\n", row.name, shape.name,
                  static_cast<double>(row.body->size()) / (1 << 20), static_cast<double>(peak) / (1 << 20), ratio,
                  ratio <= kGoal ? "met" : "NOT met");
    }
  }

  std::printf(
      "known lists, worst multiple per protocol and form: at the limit | at the body or event limit\n");
  for (const auto& [form, result] : worst_at_limit) {
    std::printf("  %-30s %7.2fx (%s) | %7.2fx (%s)\n", form_name(form), result.first, result.second.c_str(),
                worst_full[form].first, worst_full[form].second.c_str());
  }

  std::printf("worst multiple per protocol and form (goal <= %g)\n", kGoal);
  for (const auto& [form, result] : worst) {
    std::printf("  %-30s %5.2fx  (%s)  %s\n", form_name(form), result.first, result.second.c_str(),
                result.first <= kGoal ? "met" : "NOT met");
  }
  std::filesystem::remove(roster);
  return 0;
}
