/*
 * Keeps a token bucket in one atomic number, compared with a tick count computed from the clock.
 * Get and Available both pass it through Settled, which discards ticks beyond a full bucket; only
 * Get stores the result.
 */
#include "ratelimit/ratelimit.h"

#include <algorithm>
#include <limits>

namespace corvane::ratelimit {

util::Result<std::unique_ptr<RateLimiter>> RateLimiter::New(std::chrono::nanoseconds limit,
                                                            int64_t size, Clock clock) {
  if (size <= 0) return util::Error("limit must be greater than zero");
  if (limit.count() <= 0) return util::Error("invalid limit");
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::unique_ptr<RateLimiter>(new RateLimiter(limit, size, std::move(clock)));
}

// At tick 0 a base of -size leaves 0 - (-size) = size tokens. start_ calls clock_, so clock_ must
// be declared first.
RateLimiter::RateLimiter(std::chrono::nanoseconds limit, int64_t size, Clock clock)
    : limit_(limit), size_(size), clock_(std::move(clock)), start_(clock_()), base_(-size) {}

int64_t RateLimiter::Ticks() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start_);
  return elapsed.count() <= 0 ? 0 : elapsed.count() / limit_.count();
}

// With size_ 5, base -5 and ticks 3, the floor is -2, which leaves 5 tokens rather than 8.
int64_t RateLimiter::Settled(int64_t base, int64_t ticks) const {
  int64_t floor;
  if (__builtin_sub_overflow(ticks, size_, &floor)) floor = std::numeric_limits<int64_t>::min();
  return std::max(base, floor);
}

util::Result<void> RateLimiter::Get() {
  const int64_t ticks = Ticks();
  int64_t base = base_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t settled = Settled(base, ticks);
    if (settled >= ticks) return util::Error("rate limited");
    // A failed exchange reloads base, so the loop settles again from the newest value.
    if (base_.compare_exchange_weak(base, settled + 1, std::memory_order_relaxed)) return {};
  }
}

int64_t RateLimiter::Available() const {
  const int64_t ticks = Ticks();
  // A thread that read a later tick may have moved base_ past ticks, hence the clamp at 0.
  return std::max<int64_t>(0, ticks - Settled(base_.load(std::memory_order_relaxed), ticks));
}

}  // namespace corvane::ratelimit
