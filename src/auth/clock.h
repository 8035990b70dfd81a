// The two clocks a token cache reads: the wall clock, in which token expiries
// are given, and a monotonic clock, against which they are kept. Passed in so
// that tests can step time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::auth {

// A wall-clock time, to the nanosecond, before or after 1970.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// An instant of the monotonic clock.
using Instant = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual WallTime wall_now() const = 0;
  [[nodiscard]] virtual Instant monotonic_now() const = 0;
};

// The system's clocks.
[[nodiscard]] const std::shared_ptr<const Clock>& system_clock();

// Whole seconds since the Unix epoch as a wall-clock time, saturating at the
// ends of the representable range (about the years 1678 and 2262).
[[nodiscard]] WallTime wall_time_from_seconds(std::int64_t seconds) noexcept;

// `base` moved forward by `by` (never negative), saturating at the clock's end.
[[nodiscard]] Instant saturating_add(Instant base, std::chrono::nanoseconds by) noexcept;

}  // namespace corvane::auth
