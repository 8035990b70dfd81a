/*
 * Turns a request's model names into a FailoverPlan, and does the clock arithmetic its deadline
 * needs. requested_models enforces the model-or-models choice and drops repeats. plan resolves
 * each name in order, stopping at the first failure, then moves the names into chain and sets the
 * deadline from the configured timeout. resolve checks, in turn, that the model is known, that its
 * provider is declared when the config lists providers, that it serves a wanted surface, and that
 * a credential exists when one is needed. The deadline helpers saturate at the clock's last
 * instant instead of overflowing.
 */
#include "client/plan.h"

#include <algorithm>

#include "client/client.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/types/internal_failure.h"

namespace corvane {

using gateway::Error;

gateway::Result<RequestedModels> requested_models(const openai::CreateChatCompletionRequest& request) {
  const auto invalid = [](std::string detail) {
    return std::unexpected(Error(Error::InvalidInput{std::move(detail)}));
  };
  // Checked first, so an empty models list is reported even when model is also set.
  if (request.models && request.models->empty()) return invalid("models must not be empty");
  RequestedModels out;
  if (!request.model.empty()) {
    if (request.models) return invalid("both model and models are set; use exactly one");
    out.names.push_back(request.model);
  } else {
    if (!request.models) return invalid("either model or models is required");
    out.list_form = true;
    for (const std::string& name : *request.models) {
      // A repeat is skipped before the count check, so repeats never count toward kMaxCandidates:
      // nine entries holding one duplicate make eight names and pass.
      if (std::find(out.names.begin(), out.names.end(), name) != out.names.end()) continue;
      // A ninth distinct name already decides the outcome; stop looking.
      if (out.names.size() == kMaxCandidates) {
        return invalid("models must not exceed " + std::to_string(kMaxCandidates) + " candidates");
      }
      out.names.push_back(name);
    }
  }
  return out;
}

MonotonicClock::duration time_left(const FailoverPlan& plan, const ClockNow& now) {
  // An empty ClockNow means the steady clock.
  const auto current = now ? now() : MonotonicClock::now();
  return plan.deadline > current ? plan.deadline - current : MonotonicClock::duration::zero();
}

MonotonicClock::time_point timer_deadline(const FailoverPlan& plan, const ClockNow& now) {
  // With the real clock, the plan's deadline is already on the clock that timers use.
  if (!now) return plan.deadline;
  const auto current = MonotonicClock::now();
  const auto left = time_left(plan, now);
  // Re-expresses the time left on the given clock as an instant on the steady clock, saturating at
  // time_point::max when current plus left would not fit.
  const auto room = MonotonicClock::time_point::max() - current;
  return left >= room ? MonotonicClock::time_point::max() : current + left;
}

MonotonicClock::time_point deadline_after(MonotonicClock::time_point now, std::uint64_t seconds) {
  using Duration = MonotonicClock::duration;
  const auto room = MonotonicClock::time_point::max() - now;
  // room is truncated to whole seconds, so any seconds at or beyond it saturate rather than
  // overflow the addition. A room of 10.5 s gives a limit of 10, so 10 or more seconds yields max.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  if (limit < 0 || seconds >= static_cast<std::uint64_t>(limit)) return MonotonicClock::time_point::max();
  return now + std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}


gateway::Result<Candidate> resolve(const Client& client, std::string_view name, WantedSurfaces wanted) {
  const registry::Registry& roster = client.registry();
  const registry::ModelSpec* model = roster.model(name);
  if (model == nullptr) return std::unexpected(Error(Error::UnknownModel{std::string(name)}));
  const registry::ProviderSpec* provider = roster.provider(model->provider);
  // Thrown, not returned, because a model without a registered provider breaks the roster's own
  // rule rather than being a fault of the request.
  if (provider == nullptr) throw InternalFailure("load registers a provider for every model it holds");
  // When the config lists providers, only those may be used; with no list, every registered
  // provider is allowed.
  if (const auto& declared = client.config().providers) {
    if (declared->find(provider->name) == nullptr) {
      return std::unexpected(Error(Error::ProviderNotDeclared{std::string(provider->name), std::string(name)}));
    }
  }
  const WantedSurface* chosen = nullptr;
  // wanted is in preference order, so the first surface the model serves wins even if a later one
  // is served too.
  for (const WantedSurface& surface : wanted) {
    const auto serves = [&](const registry::SupportedApi& api) { return api.api == surface.api; };
    if (std::any_of(model->supported_apis.begin(), model->supported_apis.end(), serves)) {
      chosen = &surface;
      break;
    }
  }
  if (chosen == nullptr) {
    // The detail names every wanted surface, joined by commas, after the provider and model names.
    std::string detail = std::string(provider->name) + ": " + std::string(name) + " serves none of ";
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (i > 0) detail += ", ";
      detail += registry::api_word(wanted[i].api);
    }
    return std::unexpected(Error(Error::InvalidInput{std::move(detail)}));
  }
  const auth::Credential* credential = client.credentials().find(provider->name);
  // A provider whose auth kind is None needs no credential, so a missing one passes and the
  // candidate holds null.
  if (credential == nullptr && provider->auth.kind != registry::ProviderAuth::Kind::None) {
    std::optional<std::string> variable;
    // Only an env-key provider names the variable to set; other kinds report none.
    if (provider->auth.kind == registry::ProviderAuth::Kind::EnvKey) variable = std::string(provider->auth.env_key);
    return std::unexpected(Error(Error::MissingApiKey{std::string(provider->name), std::move(variable)}));
  }
  return Candidate{std::string(name), provider, model, credential, chosen->protocol};
}

gateway::Result<FailoverPlan> plan(const Client& client, RequestedModels names, WantedSurfaces wanted,
                                   const ClockNow& now) {
  FailoverPlan out;
  out.candidates.reserve(names.names.size());
  for (const std::string& name : names.names) {
    auto candidate = resolve(client, name, wanted);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    out.candidates.push_back(std::move(*candidate));
  }
  // chain lists the same names as candidates, in the same order, the first occurrence of each.
  out.chain = std::move(names.names);
  // The deadline counts from the end of planning, on the injected clock when given, and is clamped
  // by deadline_after.
  out.deadline = deadline_after(now ? now() : MonotonicClock::now(), client.config().timeout());
  out.list_form = names.list_form;
  return out;
}

}  // namespace corvane
