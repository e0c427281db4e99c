#include "collectors/fork_join.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::collectors {
namespace {

TEST(ForkJoin, RunsEveryIndexExactlyOnce) {
  for (unsigned helpers : {0u, 1u, 3u}) {
    ForkJoin pool(helpers);
    for (size_t n : {0u, 1u, 2u, 5u, 1000u}) {
      std::vector<std::atomic<int>> hits(n);
      pool.Run(n, [&](size_t i) { hits[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << helpers << " " << n;
    }
  }
}

// More overlapping callers than helpers: every caller finishes its own work,
// none waits on a helper that is busy elsewhere.
TEST(ForkJoin, OverlappingCallersAllFinish) {
  ForkJoin pool(1);
  std::vector<std::thread> callers;
  std::vector<std::atomic<long>> sums(6);
  for (size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        pool.Run(100, [&](size_t i) { sums[c].fetch_add(static_cast<long>(i)); });
      }
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& s : sums) EXPECT_EQ(s.load(), 50 * 4950);
}

// The caller's descriptors are not open on a helper.
TEST(ForkJoin, HelpersHaveADescriptorTableOfTheirOwn) {
  if (!HelpersOwnDescriptorTable()) {
    GTEST_SKIP() << "helpers share the caller's descriptors under ThreadSanitizer";
  }
  const int callerFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(callerFd, 3);
  ForkJoin pool(1);
  std::mutex mu;
  std::condition_variable seen;
  std::map<std::thread::id, bool> sawCallerFd;  // guarded by mu
  pool.Run(2, [&](size_t) {
    const bool open = ::fcntl(callerFd, F_GETFD) != -1;
    std::unique_lock<std::mutex> lock(mu);
    sawCallerFd[std::this_thread::get_id()] = open;
    seen.notify_all();
    // Each index waits for the other thread, so that the helper surely takes one.
    seen.wait_for(lock, std::chrono::seconds(10), [&] { return sawCallerFd.size() == 2; });
  });
  ::close(callerFd);
  ASSERT_EQ(sawCallerFd.size(), 2u) << "the helper never ran";
  for (const auto& [id, open] : sawCallerFd) {
    EXPECT_EQ(open, id == std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace corvane::collectors
