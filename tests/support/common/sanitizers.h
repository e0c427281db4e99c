// Which sanitizer this test binary was built with; a test and the service are
// built alike, so it is also the service's. Header-only constants.
#ifndef CORVANE_TESTS_SUPPORT_COMMON_SANITIZERS_H_
#define CORVANE_TESTS_SUPPORT_COMMON_SANITIZERS_H_

namespace corvane::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_COMMON_SANITIZERS_H_
