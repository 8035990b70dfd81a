/*
 * Provides the system's wall and monotonic clocks behind the Clock interface, and two conversions
 * that saturate at the ends of their range instead of overflowing.
 */
#include "auth/clock.h"

#include <atomic>
#include <limits>

#include "runtime/first_use.h"

namespace corvane::auth {

namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] WallTime wall_now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  [[nodiscard]] Instant monotonic_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const std::shared_ptr<const Clock>& system_clock() {
  // Never destroyed: a credential may still read it during exit.
  static constinit std::atomic<const std::shared_ptr<const Clock>*> clock{nullptr};
  return runtime::made_on_first_use(clock, [] {
    return new const std::shared_ptr<const Clock>(std::make_shared<SystemClock>());  // NOLINT(cppcoreguidelines-owning-memory)
  });
}

WallTime wall_time_from_seconds(std::int64_t seconds) noexcept {
  // kLimit is the most whole seconds whose nanosecond count fits in int64, about 9.2 billion; one
  // second more would overflow the conversion below, so it becomes WallTime::max() instead.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit) return WallTime::max();
  if (seconds < -kLimit) return WallTime::min();
  return WallTime(std::chrono::seconds(seconds));
}

Instant saturating_add(Instant base, std::chrono::nanoseconds by) noexcept {
  if (by <= std::chrono::nanoseconds::zero()) return base;
  // Compared as the headroom left before the clock's end, so the check itself cannot overflow; a
  // `by` of zero or less already returned `base` unchanged.
  if (by > Instant::max() - base) return Instant::max();
  return base + by;
}

}  // namespace corvane::auth
