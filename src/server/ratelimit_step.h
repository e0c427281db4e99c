// Ratelimit: the request step that puts a RateLimiter in front of every route.
//
// A request that gets a token goes on; one that finds the bucket empty is
// answered at once with status 429, Content-Type "text/html" and the body
// "rate limited" (no line end), and nothing is logged for it. One bucket
// serves every client, or each client address has its own.
//
// Thread-safety: the step may run on any number of connections at once.
#ifndef CORVANE_SERVER_RATELIMIT_STEP_H_
#define CORVANE_SERVER_RATELIMIT_STEP_H_

#include <memory>

#include "ratelimit/per_client.h"
#include "ratelimit/ratelimit.h"
#include "server/request.h"

namespace corvane::server {

inline constexpr unsigned kTooManyRequests = 429;

inline HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& r) {
    if (auto taken = limiter->Get(); !taken) {
      r.error = taken.error();
      r.Fail(kTooManyRequests);
    }
  };
}

// The same with a bucket per client address (HttpRequest::client).
inline HandlerFunc RatelimitPerClient(std::shared_ptr<ratelimit::PerClientLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& r) {
    if (auto taken = limiter->Get(r.request.client); !taken) {
      r.error = taken.error();
      r.Fail(kTooManyRequests);
    }
  };
}

}  // namespace corvane::server

#endif  // CORVANE_SERVER_RATELIMIT_STEP_H_
