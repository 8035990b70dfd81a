/*
 * Runs the failover loop. Each pass takes plan.next and advances it before awaiting the attempt.
 * The loop ends on success, on a failure whose rule does not move on, or once the chain is
 * exhausted. The deadline wrapper runs the same loop under runtime::with_timeout. It turns a
 * timeout into DeadlineExceeded and a timer that cannot be armed into a Network error.
 */
#include "client/failover.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "protocol/limits.h"
#include "runtime/async.h"
#include "runtime/log.h"

namespace corvane {

using gateway::Error;

bool MoveOnRule::moves_on(ErrorKind kind) const noexcept {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

namespace {

Error exhausted(FailoverPlan& plan) {
  // Only a non-list plan with exactly one recorded attempt returns that attempt's own error. A
  // list form, or several attempts, yields CandidatesExhausted, moving the chain and attempts out
  // of the plan.
  if (!plan.list_form && plan.attempts.size() == 1) {
    Error lone = std::move(plan.attempts.front().error);
    plan.attempts.clear();
    return lone;
  }
  return Error::CandidatesExhausted{std::move(plan.chain), std::move(plan.attempts)};
}

// The deadline's timer could not be made (a loop's first timer opens the
// descriptors the loop waits with): a network failure of the candidate at
// hand, naming the cause.
Error deadline_unarmed(const FailoverPlan& plan, const std::system_error& e) {
  // next is advanced before each attempt, so next - 1 is the candidate in flight. When next is 0,
  // no attempt has started, and the first candidate is named.
  const Candidate& at = plan.candidates[plan.next == 0 ? 0 : plan.next - 1];
  return Error::Network{std::string(at.provider->name),
                        {protocol::kOutOfResourcesCode, std::string("could not arm the failover deadline: ") + e.what()}};
}

}  // namespace

runtime::Async<std::optional<Error>> run_failover(FailoverPlan& plan, const AttemptFn& attempt) {
  for (;;) {
    const std::size_t i = plan.next;
    if (i >= plan.chain.size()) co_return exhausted(plan);
    // Advancing next before the await means that if the loop is resumed from the same plan, it
    // never retries the candidate that was in flight.
    plan.next = i + 1;
    auto op = attempt(plan.candidates[i]);
    std::optional<AttemptFailure> failure = co_await std::move(op);
    if (!failure) co_return std::nullopt;
    // A failure its rule does not move on from ends the loop as it stands: it is neither logged
    // nor recorded.
    if (!failure->rule->moves_on(failure->error.kind())) co_return std::move(failure->error);
    const std::string& key = plan.chain[i];
    log::warn(log::target::client, std::string(failure->rule->event),
              {{"candidate", key}, {"error", failure->error.to_string()}});
    plan.record_attempt(key, std::move(failure->error));
  }
}

runtime::Async<std::optional<Error>> run_failover_with_deadline(FailoverPlan& plan, const AttemptFn& attempt,
                                                                const ClockNow& now) {
  // With fewer than two names there is nothing to fail over to, so no timer is armed.
  if (plan.chain.size() < 2) {
    auto loop = run_failover(plan, attempt);
    co_return co_await std::move(loop);
  }
  // The time budget is read once, before the loop starts.
  const auto left = time_left(plan, now);
  auto loop = run_failover(plan, attempt);
  std::optional<std::optional<Error>> outcome;
  std::optional<Error> unwatched;
  try {
    outcome = co_await runtime::with_timeout(std::move(loop), left);
  } catch (const std::system_error& e) {
    // Only an out-of-resources error becomes a candidate's Network failure; any other system_error
    // propagates.
    if (!runtime::out_of_resources(e.code())) throw;
    unwatched = deadline_unarmed(plan, e);
  }
  if (unwatched) co_return std::move(unwatched);
  if (outcome) co_return std::move(*outcome);
  // An empty outcome means the timeout fired first.
  co_return Error(Error::DeadlineExceeded{std::move(plan.attempts)});
}

}  // namespace corvane
