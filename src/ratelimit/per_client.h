// PerClientLimiter: a token bucket for each client address, so that one
// client that floods the service spends its own tokens and nobody else's.
//
// Every bucket has the same size and refill interval as RateLimiter's, starts
// full and is made at a client's first request. A bucket that has filled up
// again holds nothing a fresh one would not, so buckets are evicted once they
// are full; at most `maxClients` exist at once. When that many are in use and
// none is full, further clients share one overflow bucket, so memory stays
// bounded whatever the number of addresses a flood comes from.
//
//   auto limiter = PerClientLimiter::New(std::chrono::seconds(1), 100);
//   if (auto ok = (*limiter)->Get("192.0.2.7"); !ok) ...;  // "rate limited"
//
// Thread-safety: Get may be called from any number of threads at once.
#ifndef CORVANE_RATELIMIT_PER_CLIENT_H_
#define CORVANE_RATELIMIT_PER_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ratelimit/ratelimit.h"
#include "util/mutex.h"
#include "util/result.h"

namespace corvane::ratelimit {

class PerClientLimiter {
 public:
  static constexpr size_t kMaxClients = 4096;

  // Fails as RateLimiter::New does for a bad size or interval.
  static util::Result<std::unique_ptr<PerClientLimiter>> New(std::chrono::nanoseconds limit,
                                                             int64_t size,
                                                             RateLimiter::Clock clock = {},
                                                             size_t maxClients = kMaxClients);

  PerClientLimiter(const PerClientLimiter&) = delete;
  PerClientLimiter& operator=(const PerClientLimiter&) = delete;

  // Takes one token of `client`'s bucket without waiting; fails with "rate
  // limited" when it has none.
  util::Result<void> Get(std::string_view client);

  // Buckets held now, the overflow bucket not counted.
  size_t Clients() const;

 private:
  PerClientLimiter(std::chrono::nanoseconds limit, int64_t size, RateLimiter::Clock clock,
                   size_t maxClients, std::unique_ptr<RateLimiter> overflow);

  // The bucket of a client seen for the first time.
  RateLimiter& NewBucket(std::string_view client) REQUIRES(mu_);
  // Drops the buckets that are full again.
  void EvictFull() REQUIRES(mu_);

  // Fixed after construction.
  const std::chrono::nanoseconds limit_;
  const int64_t size_;
  const RateLimiter::Clock clock_;
  const size_t maxClients_;
  const std::unique_ptr<RateLimiter> overflow_;

  mutable util::Mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<RateLimiter>> buckets_ GUARDED_BY(mu_);
};

}  // namespace corvane::ratelimit

#endif  // CORVANE_RATELIMIT_PER_CLIENT_H_
