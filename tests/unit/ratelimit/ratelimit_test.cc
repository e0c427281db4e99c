#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "ratelimit/per_client.h"

namespace corvane::ratelimit {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

using test::FakeClock;

std::unique_ptr<RateLimiter> MustNew(nanoseconds limit, int64_t size, FakeClock& clock) {
  auto r = RateLimiter::New(limit, size, clock.Fn());
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

// Goes on after a refusal, so the result counts successes over all attempts, even if tokens arrive
// midway.
int Drain(RateLimiter& l, int attempts) {
  int taken = 0;
  for (int i = 0; i < attempts; ++i) taken += l.Get() ? 1 : 0;
  return taken;
}

TEST(RateLimiter, RefusesSettingsThatCannotLimitSizeFirst) {
  struct Case {
    int64_t size;
    nanoseconds limit;
    const char* error;  // nullptr: accepted
  };
  // Where both values are bad, as with size 0 and limit 0, the size message is expected, which
  // pins the order of the checks.
  const std::vector<Case> cases = {
      {0, seconds(1), "limit must be greater than zero"},
      {-1, seconds(1), "limit must be greater than zero"},
      {0, nanoseconds(0), "limit must be greater than zero"},
      {-5, seconds(-1), "limit must be greater than zero"},
      {100, nanoseconds(0), "invalid limit"},
      {100, seconds(-1), "invalid limit"},
      {1, nanoseconds(1), nullptr},
      {std::numeric_limits<int64_t>::max(), nanoseconds::max(), nullptr},
  };
  for (const Case& c : cases) {
    const auto r = RateLimiter::New(c.limit, c.size);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.size << " " << c.limit.count() << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.size << " " << c.limit.count();
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(RateLimiter, AFullBurstPassesAndTheNextIsRefused) {
  FakeClock clock;
  auto l = MustNew(seconds(1), 100, clock);
  EXPECT_EQ(l->Available(), 100);
  EXPECT_EQ(Drain(*l, 100), 100);
  const util::Result<void> refused = l->Get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "rate limited");
  EXPECT_EQ(l->Available(), 0);
}

TEST(RateLimiter, OneTokenComesBackPerTickOfTheTimer) {
  FakeClock clock;
  auto l = MustNew(seconds(1), 10, clock);
  // The timer started with the limiter; its ticks fall on whole intervals
  // from then, however late the burst came.
  clock.Advance(std::chrono::milliseconds(900));
  // The burst lands at 900 ms. Another 99 ms makes 999, still short of the tick, and 1 ms more
  // reaches 1000. An interval counted from the burst would end only at 1900.
  EXPECT_EQ(Drain(*l, 11), 10);
  clock.Advance(std::chrono::milliseconds(99));
  EXPECT_FALSE(l->Get());
  clock.Advance(std::chrono::milliseconds(1));  // the first tick
  EXPECT_TRUE(l->Get());
  EXPECT_FALSE(l->Get());
  clock.Advance(seconds(3));  // three more ticks
  EXPECT_EQ(l->Available(), 3);
  EXPECT_EQ(Drain(*l, 5), 3);
}

TEST(RateLimiter, AnIdleBucketNeverHoldsMoreThanItsSize) {
  FakeClock clock;
  auto l = MustNew(std::chrono::milliseconds(1), 5, clock);
  // A million intervals pass, yet only 5 tokens are there. The 2 ms later on yield just 2, so the
  // surplus was not saved up.
  clock.Advance(seconds(1000));
  EXPECT_EQ(l->Available(), 5);
  EXPECT_EQ(Drain(*l, 10), 5);
  EXPECT_EQ(Drain(*l, 3), 0);
  clock.Advance(std::chrono::milliseconds(2));
  EXPECT_EQ(Drain(*l, 3), 2);

  // The largest bucket and the shortest interval over centuries do not overflow.
  FakeClock far;
  auto huge = MustNew(nanoseconds(1), std::numeric_limits<int64_t>::max(), far);
  EXPECT_TRUE(huge->Get());
  // Half the range, because the counter already stands at 1,000,000,000 and adding the full
  // maximum would wrap it.
  far.Advance(nanoseconds(std::numeric_limits<int64_t>::max() / 2));
  EXPECT_EQ(huge->Available(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(huge->Get());
}

TEST(RateLimiter, ConcurrentTakersNeverGetMoreTokensThanExist) {
  constexpr int kThreads = 8;
  constexpr int kAttempts = 5000;
  constexpr int kSize = 1000;
  constexpr int kTicks = 200;
  FakeClock clock;
  auto l = MustNew(nanoseconds(10), kSize, clock);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] { taken += Drain(*l, kAttempts); });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kTicks; ++i) clock.Advance(nanoseconds(10));
  });
  for (auto& t : threads) t.join();
  // Every token ever made: the full bucket and one per tick.
  EXPECT_LE(taken.load() + l->Available(), kSize + kTicks);
  // The 40,000 attempts far exceed the 1,000 starting tokens, so at least those must be taken.
  EXPECT_GE(taken.load(), kSize);

  // With the clock still, exactly the bucket.
  FakeClock still;
  auto s = MustNew(seconds(1), kSize, still);
  std::atomic<int> got{0};
  // Drops the joined threads, as joining one twice would throw.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { got += Drain(*s, kAttempts); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), kSize);
}

TEST(PerClientLimiter, EachClientSpendsItsOwnBucket) {
  FakeClock clock;
  auto made = PerClientLimiter::New(seconds(1), 3, clock.Fn());
  ASSERT_TRUE(made);
  PerClientLimiter& l = **made;
  int flood = 0;
  for (int i = 0; i < 50; ++i) flood += l.Get("192.0.2.1") ? 1 : 0;
  EXPECT_EQ(flood, 3);
  // Another client still has its whole bucket.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.Get("192.0.2.2")) << i;
  EXPECT_FALSE(l.Get("192.0.2.2"));
  clock.Advance(seconds(1));
  EXPECT_TRUE(l.Get("192.0.2.1"));
  EXPECT_FALSE(l.Get("192.0.2.1"));
  // Settings are checked as for one bucket.
  EXPECT_EQ(PerClientLimiter::New(seconds(1), 0).error().Text(), "limit must be greater than zero");
}

TEST(PerClientLimiter, MemoryIsBoundedByEvictingFullBucketsThenSharingOne) {
  FakeClock clock;
  auto made = PerClientLimiter::New(seconds(1), 2, clock.Fn(), /*maxClients=*/4);
  ASSERT_TRUE(made);
  PerClientLimiter& l = **made;
  for (int c = 0; c < 4; ++c) ASSERT_TRUE(l.Get("10.0.0." + std::to_string(c)));
  EXPECT_EQ(l.Clients(), 4u);
  // The table is full and no bucket is full again: new clients share one.
  EXPECT_TRUE(l.Get("10.0.1.1"));
  EXPECT_TRUE(l.Get("10.0.1.2"));
  EXPECT_FALSE(l.Get("10.0.1.3")) << "the shared bucket holds 2";
  EXPECT_EQ(l.Clients(), 4u);
  // Once the buckets refill they hold nothing a new one would not: evicted.
  clock.Advance(seconds(2));
  EXPECT_TRUE(l.Get("10.0.2.1"));
  EXPECT_EQ(l.Clients(), 1u);
  // A client whose bucket was evicted starts again full, as it would have.
  EXPECT_TRUE(l.Get("10.0.0.0"));
  EXPECT_TRUE(l.Get("10.0.0.0"));
  EXPECT_FALSE(l.Get("10.0.0.0"));
}

}  // namespace
}  // namespace corvane::ratelimit
