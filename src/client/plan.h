// From the model names a request asks for to the candidates a failover walks.
//
// `requested_models` takes the names out of the request (`model` or
// `models`, never both); `resolve` finds one name in the client's roster and
// picks the wire protocol to speak from the surfaces the model serves, in a
// fixed order of preference; `plan` resolves every name into a FailoverPlan.
// A name that does not resolve ends the request before anything is sent.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/types/error.h"
#include "registry/records.h"
#include "registry/registry.h"

namespace corvane {

class Client;
namespace auth {
class Credential;
}
namespace openai {
struct CreateChatCompletionRequest;
}

// At most this many names per request, counted after repeats are dropped.
inline constexpr std::size_t kMaxCandidates = 8;

struct RequestedModels {
  std::vector<std::string> names;  // first occurrence of each, in request order
  bool list_form = false;          // the names came from `models`

  friend bool operator==(const RequestedModels&, const RequestedModels&) = default;
};

// Pure: reads the request's `model` and `models` only.
[[nodiscard]] gateway::Result<RequestedModels> requested_models(const openai::CreateChatCompletionRequest& request);

enum class Protocol : std::uint8_t { OpenAiCompat, Anthropic };

// A surface a request can use, and the protocol it is spoken in.
struct WantedSurface {
  registry::Api api;
  Protocol protocol;
};
using WantedSurfaces = std::span<const WantedSurface>;

// Most preferred first: a model serving both is spoken to OpenAI-compatibly.
inline constexpr std::array<WantedSurface, 2> kWholeReplySurfaces = {{
    {registry::Api::OpenAiCompatChatCompletions, Protocol::OpenAiCompat},
    {registry::Api::AnthropicMessages, Protocol::Anthropic},
}};
inline constexpr std::array<WantedSurface, 2> kStreamSurfaces = {{
    {registry::Api::OpenAiCompatChatCompletionsStream, Protocol::OpenAiCompat},
    {registry::Api::AnthropicMessagesStream, Protocol::Anthropic},
}};

// One resolved failover target. Borrows from the Client, which the request
// holds for longer than any candidate.
struct Candidate {
  std::string key;  // the model name exactly as requested
  const registry::ProviderSpec* provider = nullptr;
  const registry::ModelSpec* model = nullptr;
  const auth::Credential* credential = nullptr;  // null for a provider sent no credential
  Protocol protocol = Protocol::OpenAiCompat;
};

using MonotonicClock = std::chrono::steady_clock;
// Where the plan reads the time; tests put their own clock here.
using ClockNow = std::function<MonotonicClock::time_point()>;

// One request's failover state.
struct FailoverPlan {
  std::vector<Candidate> candidates;
  std::vector<std::string> chain;  // the candidates' keys, in order
  std::vector<gateway::Attempt> attempts;
  MonotonicClock::time_point deadline;  // made + timeout_secs, clamped to the clock's range
  std::size_t next = 0;
  bool list_form = false;

  void record_attempt(std::string key, gateway::Error error) {
    attempts.push_back(gateway::Attempt{std::move(key), std::move(error)});
  }
};

// Finds `name` in the client's roster and picks its protocol from `wanted`.
[[nodiscard]] gateway::Result<Candidate> resolve(const Client& client, std::string_view name,
                                                 WantedSurfaces wanted);

// Resolves every name, in order; the first failure is the result.
[[nodiscard]] gateway::Result<FailoverPlan> plan(const Client& client, RequestedModels names,
                                                 WantedSurfaces wanted, const ClockNow& now = {});

// `now` plus `seconds`, or the clock's last instant when that would not fit.
[[nodiscard]] MonotonicClock::time_point deadline_after(MonotonicClock::time_point now, std::uint64_t seconds);

// What is left of the plan's time by `now` (the steady clock when empty);
// zero once its deadline has passed.
[[nodiscard]] MonotonicClock::duration time_left(const FailoverPlan& plan, const ClockNow& now);

// The plan's deadline on the steady clock, which timers run on, when `now`
// reads another clock.
[[nodiscard]] MonotonicClock::time_point timer_deadline(const FailoverPlan& plan, const ClockNow& now);

}  // namespace corvane
