// The annotated mutex and condition variable behave as the standard ones.
#include "util/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvane::util {
namespace {

TEST(CondVar, WaitReturnsOnceThePredicateHoldsAndWaitUntilTellsWhetherItDid) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MutexLock lock(&mu);
    ready = true;
    cv.SignalAll();
  });
  {
    MutexLock lock(&mu);
    // Wait has to give up mu while it blocks, or the signaller could never set ready. The
    // predicate also covers a signal sent before the wait began.
    cv.Wait(&mu, [&] { return ready; });
    EXPECT_TRUE(ready);
  }
  signaller.join();
  MutexLock lock(&mu);
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  EXPECT_FALSE(cv.WaitUntil(&mu, soon, [] { return false; }));
  // The call above ran until soon, so the deadline has passed; a true predicate still gives true.
  EXPECT_TRUE(cv.WaitUntil(&mu, soon, [&] { return ready; }));
}

}  // namespace
}  // namespace corvane::util
