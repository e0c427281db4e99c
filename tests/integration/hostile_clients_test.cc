// Clients that would take more than their share, against the real binary in
// a network namespace of the test's own: requests a proxy could frame
// otherwise, clients that go away before their answer or half-close, more
// scrapes than may wait, and one client holding many connections or flooding
// requests.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "process_state.h"
#include "util/sanitizers.h"

namespace corvane::test {
namespace {

class HostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
    ns_ = std::make_unique<NetNs>();
  }

  void Start(std::vector<std::string> args = {}, std::string config = "") {
    CorvaneOptions o;
    o.args = std::move(args);
    o.extraConfig = std::move(config);
    corvane_ = std::make_unique<CorvaneInstance>(*ns_, o);
  }

  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<CorvaneInstance> corvane_;
};

// Whether the server closed the connection: a read that sees its end.
bool ClosedByServer(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
}

TEST_F(HostileClientsTest, RequestsAProxyCouldFrameOtherwiseAreRefusedAndClosed) {
  Start();
  // Each sends a second request behind the first, as a smuggler's body would:
  // it must never be answered.
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"chunked not last",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"chunked, then identity in a second field",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "identity\r\n\r\n",
       400},
      {"gzip, chunked",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"identity", "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"Transfer-Encoding with Content-Length",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /healthz HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two Host fields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host fields on HTTP/1.0", "GET /healthz HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"no Host on HTTP/1.1", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"too large and no Host",
       "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'x') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    HttpConnection conn(*ns_, 9122);
    ASSERT_TRUE(conn.Connected()) << c.name;
    ASSERT_TRUE(conn.WriteRaw(c.request + next)) << c.name;
    const HttpResponse r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_FALSE(r.keepAlive) << c.name;
    EXPECT_TRUE(ClosedByServer(conn.Fd())) << c.name << ": the request behind it was read";
  }
  // Sound framings are served as before.
  for (const std::string& ok :
       {std::string("POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n"),
        std::string("GET /healthz HTTP/1.0\r\n\r\n")}) {
    HttpConnection conn(*ns_, 9122);
    ASSERT_TRUE(conn.WriteRaw(ok));
    EXPECT_EQ(conn.Read().status, 200u) << ok;
  }
}

TEST_F(HostileClientsTest, AClientThatHalfClosesAfterItsRequestStillGetsItsAnswer) {
  Start();
  for (const char* path : {"/metrics", "/healthz"}) {
    HttpConnection conn(*ns_, 9122);
    ASSERT_TRUE(conn.WriteRaw(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
    ASSERT_EQ(shutdown(conn.Fd(), SHUT_WR), 0);
    const HttpResponse r = conn.Read();
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_FALSE(r.body.empty()) << path;
  }
}

TEST_F(HostileClientsTest, ScrapesBeyondTheBoundOnWaitingAreAnswered503) {
  // Enough devices that a collection takes a while, so that requests queue.
  std::string batch;
  for (int i = 0; i < 200; ++i)
    batch += fmt::format("link add w{}a type veth peer name w{}b\n", i, i);
  TempDir dir;
  WriteFile(dir.File("batch"), batch);
  ns_->Ip("-batch " + dir.File("batch"));
  Start({"--web.max-waiting-scrapes=3"});
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 40; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(*ns_, 9122));
    ASSERT_TRUE(conns.back()->WriteRaw("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  int served = 0, refused = 0;
  for (auto& c : conns) {
    const HttpResponse r = c->Read();
    if (r.status == 200) {
      ++served;
    } else {
      EXPECT_EQ(r.status, 503u);
      EXPECT_EQ(r.Header("Retry-After"), "1");
      EXPECT_EQ(r.body, "503 Service Unavailable\n");
      ++refused;
    }
  }
  EXPECT_GE(served, 1);
  EXPECT_GE(refused, 1) << "40 scrapes at once, at most 3 waiting";
  EXPECT_EQ(served + refused, 40);
  // Refusals do not stay: a scrape alone is served.
  EXPECT_EQ(corvane_->Get("/metrics").status, 200u);
}

TEST_F(HostileClientsTest, OneClientCannotHoldMoreConnectionsThanItsCap) {
  Start({}, "limits:\n  max_connections_per_client: 4\n");
  // A connection that is served; the one the readiness check closed may
  // still be counted for a moment.
  const auto served = [&]() -> std::unique_ptr<HttpConnection> {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto c = std::make_unique<HttpConnection>(*ns_, 9122);
      if (c->Send("GET", "/healthz").status == 200) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  };
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(served());
    ASSERT_NE(held.back(), nullptr) << i;
  }
  {
    HttpConnection fifth(*ns_, 9122);
    ASSERT_TRUE(fifth.Connected());
    EXPECT_TRUE(ClosedByServer(fifth.Fd())) << "beyond the cap";
  }
  // Another client address is served meanwhile.
  HttpConnection other(*ns_, 9122, "127.0.0.2");
  ASSERT_TRUE(other.Connected());
  EXPECT_EQ(other.Send("GET", "/healthz").status, 200u);
  // A connection given up frees a place.
  held.pop_back();
  EXPECT_NE(served(), nullptr) << "the place of a closed connection was never freed";
}

TEST_F(HostileClientsTest, APerClientRateLimitKeepsAFloodToItsOwnBucket) {
  Start({"--use_ratelimit", "--rate_limit_size=5", "--rate_limit_interval=1h",
         "--rate_limit_per_client"});
  HttpConnection flood(*ns_, 9122);
  int passed = 0, limited = 0;
  for (int i = 0; i < 20; ++i) {
    const HttpResponse r = flood.Send("GET", "/healthz");
    if (r.status == 200) ++passed;
    if (r.status == 429) {
      ++limited;
      EXPECT_EQ(r.body, "rate limited");
    }
  }
  // The readiness check of the instance took one token of this address.
  EXPECT_EQ(passed, 4);
  EXPECT_EQ(limited, 16);
  HttpConnection scraper(*ns_, 9122, "127.0.0.2");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(scraper.Send("GET", "/metrics").status, 200u) << i;
  EXPECT_EQ(scraper.Send("GET", "/metrics").status, 429u);
}

// The `nth` lowest descriptor number (from 0) the service has free now.
int FreeDescriptor(pid_t pid, int nth) {
  std::set<int> open;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoi(e.path().filename().string()));
  }
  int n = 0;
  for (int free = -1;; ++n) {
    if (open.count(n) == 0 && ++free == nth) return n;
  }
}

TEST_F(HostileClientsTest, AScrapeShortOfDescriptorsSaysItIsIncomplete) {
  // The reader holds two descriptors at a time, so the service must be left
  // one; the undefined-behaviour checker then cannot open the pipe through
  // which it checks a virtual call's object, and takes the call for a fault.
  if (util::kAddressSanitizer) GTEST_SKIP() << "the sanitizers' runtime needs descriptors too";
  std::string batch;
  for (int i = 0; i < 40; ++i)
    batch += fmt::format("link add d{}a type veth peer name d{}b\n", i, i);
  TempDir dir;
  WriteFile(dir.File("batch"), batch);
  ns_->Ip("-batch " + dir.File("batch"));
  Start({"--self-metrics", "--netclass.source=sysfs"});
  HttpConnection conn(*ns_, 9122);
  // A scrape with descriptors to spare first: the service runs out of them
  // while it serves, its threads started (AddressSanitizer cannot start one
  // without a descriptor).
  ASSERT_EQ(conn.Send("GET", "/metrics").status, 200u);
  const pid_t pid = corvane_->Process().Pid();
  // Two free descriptors: the scrape's rtnetlink socket, which the first
  // collector opens for the rest of the scrape, and one for the class/net
  // listing and a device's directory, not for the files in it (the readers'
  // helpers have tables of their own and read on).
  const int limit = FreeDescriptor(pid, 1) + 1;
  const std::string soft = test::Run(
      {"prlimit", "--pid", std::to_string(pid), "--nofile", "--output=SOFT", "--noheadings"});
  // The soft limit alone: the hard one could not be raised back.
  test::Run({"prlimit", "--pid", std::to_string(pid), fmt::format("--nofile={}:", limit)});
  const HttpResponse starved = conn.Send("GET", "/metrics");
  test::Run(
      {"prlimit", "--pid", std::to_string(pid), fmt::format("--nofile={}:", std::stoi(soft))});
  ASSERT_EQ(starved.status, 200u) << corvane_->Process().Stderr();
  const Exposition e = ParseExposition(starved.body);
  EXPECT_EQ(e.Value("corvane_scrape_collector_success", {{"collector", "netclass"}}), 0);
  EXPECT_LT(e.Family("node_network_up").size(), 81u) << "some devices could not be read";
  EXPECT_NE(corvane_->Process().Stderr().find(
                "ERROR failed to read the netclass attributes of some devices devices="),
            std::string::npos)
      << corvane_->Process().Stderr();
  EXPECT_NE(corvane_->Process().Stderr().find("too many open files"), std::string::npos);
  // With descriptors again, every device and a success.
  const Exposition again = ParseExposition(conn.Send("GET", "/metrics").body);
  EXPECT_EQ(again.Value("corvane_scrape_collector_success", {{"collector", "netclass"}}), 1);
  EXPECT_EQ(again.Family("node_network_up").size(), 81u);
}

}  // namespace
}  // namespace corvane::test
