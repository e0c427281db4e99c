/*
 * Keeps one rate limiter per client key, made on the client's first Get, and holds at most
 * maxClients_ of them. When the map is at its limit, idle buckets are evicted, and a newcomer that
 * still finds no place draws on the shared overflow bucket.
 */
#include "ratelimit/per_client.h"

#include <utility>

namespace corvane::ratelimit {

util::Result<std::unique_ptr<PerClientLimiter>> PerClientLimiter::New(
    std::chrono::nanoseconds limit, int64_t size, RateLimiter::Clock clock, size_t maxClients) {
  auto overflow = RateLimiter::New(limit, size, clock);
  if (!overflow) return overflow.error();
  return std::unique_ptr<PerClientLimiter>(
      new PerClientLimiter(limit, size, std::move(clock), maxClients, std::move(*overflow)));
}

PerClientLimiter::PerClientLimiter(std::chrono::nanoseconds limit, int64_t size,
                                   RateLimiter::Clock clock, size_t maxClients,
                                   std::unique_ptr<RateLimiter> overflow)
    : limit_(limit),
      size_(size),
      clock_(std::move(clock)),
      maxClients_(maxClients),
      overflow_(std::move(overflow)) {}

util::Result<void> PerClientLimiter::Get(std::string_view client) {
  // Held until bucket.Get() returns, because another caller's eviction could otherwise destroy the
  // bucket behind the reference. NewBucket and EvictFull rely on this lock too.
  util::MutexLock lock(&mu_);
  // Heterogeneous look-up needs C++20's transparent hashing, which libstdc++
  // 12 lacks for unordered_map; the key is short (an address).
  const auto found = buckets_.find(std::string(client));
  RateLimiter& bucket = found != buckets_.end() ? *found->second : NewBucket(client);
  return bucket.Get();
}

RateLimiter& PerClientLimiter::NewBucket(std::string_view client) {
  if (buckets_.size() >= maxClients_) EvictFull();
  // The client is not recorded, so its next Get tries for a bucket of its own again.
  if (buckets_.size() >= maxClients_) return *overflow_;
  // The settings were checked when the overflow bucket was made.
  auto bucket = RateLimiter::New(limit_, size_, clock_);
  // Moving the unique_ptr into the map leaves the limiter at the same address, so this reference
  // stays valid.
  RateLimiter& made = **bucket;
  buckets_.emplace(std::string(client), std::move(*bucket));
  return made;
}

void PerClientLimiter::EvictFull() {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    // With size_ 5, a bucket reporting 5 available goes and one reporting 4 stays, keeping its
    // client's usage.
    it = it->second->Available() >= size_ ? buckets_.erase(it) : std::next(it);
  }
}

size_t PerClientLimiter::Clients() const {
  util::MutexLock lock(&mu_);
  return buckets_.size();
}

}  // namespace corvane::ratelimit
