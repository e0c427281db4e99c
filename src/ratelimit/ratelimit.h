// RateLimiter: a token bucket that never makes a request wait.
//
// The bucket holds at most `size` tokens and starts full. A timer started with
// the limiter ticks once per `limit` (the refill interval); every tick adds one
// token when there is room. Get takes one token or fails at once with "rate
// limited". The ticks are counted from the clock rather than delivered by a
// thread: the tokens present at any moment are exactly those a ticking timer
// would have added, without a thread that wakes for every tick (an interval of
// one nanosecond would keep one busy).
//
//   auto limiter = RateLimiter::New(std::chrono::seconds(1), 100);
//   if (!limiter) ...;  // "limit must be greater than zero", "invalid limit"
//   if (auto ok = (*limiter)->Get(); !ok) ...;  // refused
//
// Thread-safety: Get and Available may be called from any number of threads at
// once; taking a token is one atomic compare-and-swap, no lock is used.
#ifndef CORVANE_RATELIMIT_RATELIMIT_H_
#define CORVANE_RATELIMIT_RATELIMIT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/result.h"

namespace corvane::ratelimit {

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A full bucket of `size` tokens, refilled one token per `limit`. The size
  // is checked first: "limit must be greater than zero" when it is zero or
  // less, then "invalid limit" for an interval of zero or less. `clock`
  // (default: the steady clock) is read once here and at every Get.
  static util::Result<std::unique_ptr<RateLimiter>> New(std::chrono::nanoseconds limit,
                                                        int64_t size, Clock clock = {});

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token without waiting; fails with "rate limited" when there is
  // none.
  util::Result<void> Get();

  // The tokens in the bucket now.
  int64_t Available() const;

 private:
  RateLimiter(std::chrono::nanoseconds limit, int64_t size, Clock clock);

  // The number of ticks since the limiter was made.
  int64_t Ticks() const;
  // The bucket's state with tick `ticks` applied: the tokens are
  // ticks - base, and an idle bucket's base follows ticks - size_ so that it
  // never holds more than size_.
  int64_t Settled(int64_t base, int64_t ticks) const;

  // Fixed after construction.
  const std::chrono::nanoseconds limit_;
  const int64_t size_;
  const Clock clock_;
  const std::chrono::steady_clock::time_point start_;

  // Tokens taken and ticks missed, as one number: tokens(t) = min(size_,
  // Ticks() - base_). One atomic word, so that a take is one compare-and-swap.
  std::atomic<int64_t> base_;
};

}  // namespace corvane::ratelimit

#endif  // CORVANE_RATELIMIT_RATELIMIT_H_
