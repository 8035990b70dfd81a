// Which sanitizer this test binary was built with, decided when it is
// compiled, for the few tests that cannot run under one.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define CORVANE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVANE_TEST_TSAN 1
#endif
#endif

namespace corvane::testing {

// Whether a sanitizer slows this binary down several times over: a TLS
// handshake, made by the client and a test server in this process, then
// takes far longer than in the build that users run.
#if defined(CORVANE_TEST_ASAN) || defined(CORVANE_TEST_TSAN)
inline constexpr bool kSlowedBySanitizer = true;
#else
inline constexpr bool kSlowedBySanitizer = false;
#endif

}  // namespace corvane::testing
