// Whether this test binary can fork a process whose other threads may be
// allocating, as the fork tests do (the runtime's threads run beside them),
// and why not. Decided when the binary is compiled, from the sanitizer built in:
//
// - AddressSanitizer (`make asan`): GCC 12's keeps locks of its allocator
//   that it does not take around fork, so a child forked while another thread
//   allocates can find one held for good and hang inside the sanitizer (seen
//   in the stacks of hung children, as often with our fork handlers as
//   without). Every AddressSanitizer build skips them, GCC 14's too, which
//   has not been tried.
// - ThreadSanitizer (`make tsan`): it does not support a child of a process
//   with threads starting threads of its own, which every child here does
//   (it ends such a child, or lets it deadlock when told not to).
//
// Under either the fork tests are skipped, saying so; the plain build runs them.
#pragma once

#include <gtest/gtest.h>

#include "support/sanitizers.h"

namespace corvane::testing {

#if defined(CORVANE_TEST_ASAN)
inline constexpr bool kForksUnderThreads = false;
inline constexpr char kNoForkUnderThreads[] =
    "AddressSanitizer (GCC 12's) takes no lock of its allocator around fork: a child forked while another thread "
    "allocates can hang inside the sanitizer. The plain build runs this test.";
#elif defined(CORVANE_TEST_TSAN)
inline constexpr bool kForksUnderThreads = false;
inline constexpr char kNoForkUnderThreads[] =
    "ThreadSanitizer does not support a child of a process with threads starting threads of its own. "
    "The plain build runs this test.";
#else
inline constexpr bool kForksUnderThreads = true;
inline constexpr char kNoForkUnderThreads[] = "";
#endif

}  // namespace corvane::testing

// Opens a test that forks while other threads may allocate: skipped, with
// the reason, under a sanitizer that cannot fork such a process.
#define CORVANE_SKIP_FORK_UNDER_SANITIZER()                          \
  do {                                                               \
    if constexpr (!::corvane::testing::kForksUnderThreads) {         \
      GTEST_SKIP() << ::corvane::testing::kNoForkUnderThreads;       \
    }                                                                \
  } while (false)
