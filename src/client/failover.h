// The failover loop, written once for both the whole-reply and the
// stream-opening paths.
//
// The loop walks a FailoverPlan's candidates in order. What one attempt does
// is its parameter; so is the rule for moving on: an attempt that fails names
// the MoveOnRule of the step it failed at, whose retry set (data, not code)
// says whether another provider might not share the failure. A failure the
// set holds is logged, recorded as an Attempt and the next candidate tried;
// any other ends the request at once.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "client/plan.h"
#include "gateway/types/error.h"
#include "runtime/async_fwd.h"

namespace corvane {

using ErrorKind = gateway::Error::Kind;

// Failures another provider might not share: a failed exchange, rate limit,
// exhausted quota, overload, a server error, a rejected credential, a refused
// permission, a model the provider does not have.
inline constexpr std::array<ErrorKind, 8> kFailoverKinds = {
    ErrorKind::Network,          ErrorKind::RateLimited,    ErrorKind::InsufficientQuota,
    ErrorKind::Overloaded,       ErrorKind::ProviderServer, ErrorKind::Authentication,
    ErrorKind::PermissionDenied, ErrorKind::NotFound,
};

// A stream's first read may also move on when the stream stalled or was cut
// short: no chunk has reached the caller yet.
inline constexpr std::array<ErrorKind, 10> kFirstChunkFailoverKinds = {
    ErrorKind::Network,        ErrorKind::RateLimited,    ErrorKind::InsufficientQuota, ErrorKind::Overloaded,
    ErrorKind::ProviderServer, ErrorKind::Authentication, ErrorKind::PermissionDenied,  ErrorKind::NotFound,
    ErrorKind::StreamTruncated, ErrorKind::StreamStalled,
};

// When a failed step moves on, and the WARN event it then emits.
struct MoveOnRule {
  std::span<const ErrorKind> kinds;
  std::string_view event;

  [[nodiscard]] bool moves_on(ErrorKind kind) const noexcept;
};

struct AttemptFailure {
  gateway::Error error;
  const MoveOnRule* rule;  // the rule of the step that failed
};

// One attempt at a candidate: nothing when it served (it keeps its own
// result), else how it failed.
using AttemptFn = std::function<runtime::Async<std::optional<AttemptFailure>>(const Candidate&)>;

// Runs the loop from the plan's `next` candidate on. Nothing when an attempt
// served; otherwise the deciding error: a failure its rule does not move on
// from, or, once the candidates run out, the lone attempt's own error (the
// `model` form with one attempt) or candidates_exhausted with every attempt.
runtime::Async<std::optional<gateway::Error>> run_failover(FailoverPlan& plan, const AttemptFn& attempt);

// The same, under the plan's deadline when it holds two or more names: the
// loop is advanced first, and only when it has not finished by the deadline is
// the attempt in flight abandoned (neither logged nor recorded) and the result
// deadline_exceeded with the attempts recorded so far. `now` reads the clock
// the plan was made with (the steady clock when empty).
runtime::Async<std::optional<gateway::Error>> run_failover_with_deadline(FailoverPlan& plan,
                                                                         const AttemptFn& attempt,
                                                                         const ClockNow& now = {});

}  // namespace corvane
