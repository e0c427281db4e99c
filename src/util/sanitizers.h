// Which sanitizer this build runs under, for the few places that must step
// around one (ThreadSanitizer cannot see descriptor tables of a thread's own
// nor close_range) and for tests, which are built alike with the service.
#ifndef CORVANE_UTIL_SANITIZERS_H_
#define CORVANE_UTIL_SANITIZERS_H_

namespace corvane::util {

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

}  // namespace corvane::util

#endif  // CORVANE_UTIL_SANITIZERS_H_
