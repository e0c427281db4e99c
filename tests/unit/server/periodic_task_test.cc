// The HTTP server's periodic task: run again and again on its I/O threads,
// one run at a time, while the server serves; a shutdown ends it. The server
// listens on a port of loopback that the kernel picks; no client connects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/http_server.h"

namespace corvane::server {
namespace {

TEST(PeriodicTask, RunsOneAtATimeWhileTheServerServes) {
  std::atomic<int> runs{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  HttpServerConfig config;
  config.addresses = {"127.0.0.1:0"};
  config.limits.ioThreads = 4;
  config.periodic = {std::chrono::milliseconds(1), [&] {
                       if (running.fetch_add(1) != 0) overlapped = true;
                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                       running.fetch_sub(1);
                       ++runs;
                     }};
  HttpServer server(std::move(config));
  std::thread serving([&server] { EXPECT_TRUE(server.ListenAndServe()); });
  // A bound on the wait, not on the speed: a run comes every few milliseconds.
  for (int i = 0; i < 10000 && runs < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(runs.load(), 5);
  // The timer waiting for its next run does not hold the shutdown up.
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  serving.join();
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace corvane::server
