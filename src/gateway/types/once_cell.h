// A value built on first use, exactly once, and read-only afterwards.
//
// Threads that reach an empty cell together wait for one of them to build the
// value and then share it. The cell can be constant-initialised, so a global
// cell has no start-up order to worry about. A child of fork whose parent's
// thread was building the value builds it again on its first use: the C
// library's one-time call, which std::call_once uses, knows the fork
// generation that began a build and starts over when it is not the caller's.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace corvane::gateway {

template <class T>
class OnceCell {
 public:
  constexpr OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  template <class Init>
  const T& get_or_init(Init&& init) {
    std::call_once(flag_, [&] { value_.emplace(std::forward<Init>(init)()); });
    // call_once returns only once the value is built (a throwing build leaves the cell empty and rethrows).
    return *value_;  // NOLINT(bugprone-unchecked-optional-access)
  }

 private:
  std::once_flag flag_;
  std::optional<T> value_;
};

}  // namespace corvane::gateway
