// Answers counted by route and status, every other path as "other".
#include "server/request_counts.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvane::server {
namespace {

TEST(RequestCounts, CountsByRouteAndStatusWithEveryOtherPathAsOther) {
  // The order of these paths shows in the snapshot: /metrics comes before /healthz below, although
  // /healthz is counted first.
  RequestCounts counts({"/metrics", "/healthz"});
  counts.Count(counts.RouteOf("/healthz"), 200);
  counts.Count(counts.RouteOf("/healthz"), 200);
  counts.Count(counts.RouteOf("/metrics"), 503);
  counts.Count(counts.RouteOf("/index.html"), 404);
  // This lands under the same name as the unknown path above, but 404 and 431 stay separate
  // entries because the status is part of the key.
  counts.Count(counts.Other(), 431);
  counts.Count(counts.Other(), 99);  // not a status: not counted
  counts.Count(counts.Other(), 600);
  std::vector<std::string> got;
  for (const auto& e : counts.Snapshot()) {
    got.push_back(std::string(e.path) + " " + std::to_string(e.status) + " " +
                  std::to_string(e.count));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/metrics 503 1", "/healthz 200 2", "other 404 1",
                                           "other 431 1"}));
}

TEST(RequestCounts, ThreadsCountAtOnce) {
  RequestCounts counts({"/healthz"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) counts.Count(0, 200);
    });
  }
  // Every thread must end before the snapshot is read. Four threads of 10000 calls give exactly
  // 40000, and a lost update would leave less.
  for (auto& t : threads) t.join();
  ASSERT_EQ(counts.Snapshot().size(), 1u);
  EXPECT_EQ(counts.Snapshot()[0].count, 40000u);
}

}  // namespace
}  // namespace corvane::server
