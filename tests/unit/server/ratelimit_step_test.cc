// The rate-limit request step in front of the routes.
#include "server/ratelimit_step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_clock.h"

namespace corvane::server {
namespace {

using std::chrono::seconds;

using test::FakeClock;

TEST(RatelimitStep, RefusesWith429AndTheTextAsHtml) {
  FakeClock clock;
  // The limiter reads time from the fake clock, which stands still until Advance, so the result
  // does not depend on how fast the test runs.
  auto made = ratelimit::RateLimiter::New(seconds(1), 2, clock.Fn());
  ASSERT_TRUE(made);
  const std::vector<HandlerFunc> steps = {Ratelimit(std::move(*made))};
  HttpRequest request;
  request.method = "GET";
  request.path = "/healthz";
  // An empty optional means the step gave no answer of its own. Two requests at the same instant
  // use up the limit of 2, so the third gets one.
  EXPECT_FALSE(RunSteps(steps, request).has_value());
  EXPECT_FALSE(RunSteps(steps, request).has_value());
  const std::optional<util::HttpAnswer> refused = RunSteps(steps, request);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 429u);
  EXPECT_EQ(refused->headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html"}}));
  EXPECT_EQ(refused->body, "rate limited");
  // Moving on by the full interval of 1 second makes room again in the same limiter.
  clock.Advance(seconds(1));
  EXPECT_FALSE(RunSteps(steps, request).has_value());
}

}  // namespace
}  // namespace corvane::server
