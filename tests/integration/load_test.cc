// The service under load and against slow, broken and hostile clients, all on
// loopback inside the test's own namespace, bounded in count: concurrent
// scrapes, many keep-alive health checks, thousands of idle connections,
// stalled and oversized requests, clients that vanish mid-answer, devices that
// come and go during scrapes, a stop with requests in flight, and memory over
// many scrapes. After each, the service still answers and holds no more
// descriptors than when it was idle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "files.h"
#include "process_state.h"
#include "service_families.h"
#include "util/sanitizers.h"

namespace corvane::test {
namespace {

constexpr int kPort = 9122;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
    // Thousands of client sockets live in this process.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
};

// Polls `done` every 20 ms, at most `tries` times; true once it holds.
bool Eventually(const std::function<bool()>& done, int tries = 500) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

int CountFds(pid_t pid) { return CountOpenFds(pid); }

// The open descriptors of the service once it is idle again: closed clients
// are noticed asynchronously, so wait (bounded) until the count settles at or
// below `baseline`.
int SettledFds(const CorvaneInstance& c, int baseline) {
  const pid_t pid = const_cast<CorvaneInstance&>(c).Process().Pid();
  int n = CountFds(pid);
  Eventually([&] { return (n = CountFds(pid)) <= baseline; });
  return n;
}

int IdleFds(CorvaneInstance& c) {
  // One request first, so that lazily opened descriptors (log file, netlink
  // sockets of the first scrape) are in the baseline.
  EXPECT_EQ(c.Get("/metrics").status, 200u);
  EXPECT_EQ(c.Get("/healthz").status, 200u);
  int n = CountFds(c.Process().Pid());
  // The connections of the two requests above may still be closing: wait
  // until the count has held for ten polls in a row.
  int same = 0;
  Eventually([&] {
    const int now = CountFds(c.Process().Pid());
    same = now == n ? same + 1 : 0;
    n = now;
    return same >= 10;
  });
  return n;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Lines that the service's loggers write at error level.
std::vector<std::string> ErrorLines(CorvaneInstance& c) {
  std::vector<std::string> out;
  for (const std::string& text : {c.Process().Stderr(), c.Log()}) {
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      if (line.find(" ERROR ") != std::string::npos || line.find("[ERROR]") != std::string::npos) {
        out.push_back(line);
      }
      at = end + 1;
    }
  }
  return out;
}

TEST_F(LoadTest, TwoHundredConcurrentScrapesAllCompleteWithTheSameFamilies) {
  NetNs ns;
  PopulateNamespace(ns);
  CorvaneInstance c(ns);
  const int baseline = IdleFds(c);

  constexpr int kScrapes = 200;
  std::vector<HttpResponse> answers(kScrapes);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < kScrapes; ++i) conns.push_back(std::make_unique<HttpConnection>(ns, kPort));
  for (int i = 0; i < kScrapes; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kScrapes) std::this_thread::yield();
      answers[i] = conns[i]->Send("GET", "/metrics");
    });
  }
  for (std::thread& t : threads) t.join();

  std::set<std::string> first;
  for (int i = 0; i < kScrapes; ++i) {
    ASSERT_EQ(answers[i].status, 200u) << "scrape " << i;
    const Exposition e = ParseExposition(answers[i].body);
    ASSERT_TRUE(e.errors.empty()) << "scrape " << i << ": " << e.errors.front();
    if (i == 0) first = e.FamilyNames();
    EXPECT_EQ(e.FamilyNames(), first) << "scrape " << i;
  }
  conns.clear();
  EXPECT_LE(SettledFds(c, baseline), baseline);
}

TEST_F(LoadTest, TenThousandHealthChecksOverSixtyFourKeepAliveConnections) {
  NetNs ns;
  CorvaneInstance c(ns);
  const int baseline = IdleFds(c);
  constexpr int kConnections = 64;
  constexpr int kRequests = 10000;
  const std::string body = "{\"status\":\"ok\",\"message\":\"corvane is running normally.\"}\n";

  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      HttpConnection conn(ns, kPort);
      // Spread the 10,000 requests as evenly as they go.
      const int mine = kRequests / kConnections + (t < kRequests % kConnections ? 1 : 0);
      for (int i = 0; i < mine; ++i) {
        const HttpResponse r = conn.Send("GET", "/healthz");
        if (r.status == 200 && r.body == body && r.keepAlive) {
          ++ok;
        } else {
          ++failed;
          return;  // the connection is unusable after an error
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), kRequests);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(SettledFds(c, baseline), baseline);
}

TEST_F(LoadTest, TwoThousandIdleConnectionsDoNotStopOthersBeingServed) {
  NetNs ns;
  PopulateNamespace(ns);
  CorvaneInstance c(ns);
  const int baseline = IdleFds(c);

  constexpr int kIdle = 2000;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ns.Connect(kPort);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // The service has accepted them all: each is a descriptor of its own, and
  // it held a few dozen at most before.
  EXPECT_TRUE(Eventually([&] { return CountFds(c.Process().Pid()) >= kIdle; }))
      << CountFds(c.Process().Pid()) << " descriptors, baseline " << baseline;

  for (int i = 0; i < 50; ++i) EXPECT_EQ(c.Get("/healthz").status, 200u) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.Get("/metrics").status, 200u) << i;
  // An idle connection is still a working one.
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(idle[kIdle / 2], req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  char buf[16] = {};
  ASSERT_GT(recv(idle[kIdle / 2], buf, sizeof buf - 1, 0), 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");

  for (int fd : idle) close(fd);
  EXPECT_LE(SettledFds(c, baseline), baseline);
  EXPECT_EQ(c.Get("/healthz").status, 200u);
}

TEST_F(LoadTest, StalledAndHostileClientsDoNotDisturbOthers) {
  NetNs ns;
  CorvaneInstance c(ns);
  const int baseline = IdleFds(c);

  // Slow clients: a request header that never ends, each one byte at a time.
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(std::make_unique<HttpConnection>(ns, kPort));
    ASSERT_TRUE(stalled.back()->WriteRaw("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  for (const char* more : {"a", "b", "c"}) {
    for (auto& s : stalled) ASSERT_TRUE(s->WriteRaw(more));
    EXPECT_EQ(c.Get("/healthz").status, 200u);
  }

  // Each hostile input gets the answer named (0: the connection is simply
  // closed), and the service keeps serving everyone else.
  struct Case {
    const char* what;
    std::string bytes;
    unsigned status;
  };
  const std::string bigHeader =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
  std::string manyHeaders = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10000; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  manyHeaders += "\r\n";
  const std::vector<Case> cases = {
      {"100 KB header", bigHeader, 431},
      {"10000 headers", manyHeaders, 431},
      {"100 KB target", "GET /" + std::string(100 * 1024, 'x') + " HTTP/1.1\r\n\r\n", 431},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       400},
      {"NUL bytes", std::string(64, '\0') + "\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"bad version", "GET /healthz HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"bad content length", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       400},
      {"two content lengths",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"body over the limit",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n", 413},
      {"bad chunk size",
       "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
      {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"header without colon", "GET /healthz HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"request line only spaces", "        \r\n\r\n", 400},
  };
  for (const Case& cs : cases) {
    HttpConnection conn(ns, kPort);
    ASSERT_TRUE(conn.Connected()) << cs.what;
    conn.WriteRaw(cs.bytes);  // may fail half-way when the service closes early
    const HttpResponse r = conn.Read();
    EXPECT_EQ(r.status, cs.status) << cs.what;
    if (r.status >= 400) {
      EXPECT_FALSE(r.keepAlive) << cs.what;
    }
    EXPECT_EQ(c.Get("/healthz").status, 200u) << "after " << cs.what;
  }

  {
    // Pipelined requests, HEAD on the metrics path among them, answered in order.
    HttpConnection pipe(ns, kPort);
    std::string batch;
    for (int i = 0; i < 100; ++i) {
      batch += std::string(i % 3 == 0   ? "GET /healthz"
                           : i % 3 == 1 ? "HEAD /metrics"
                                        : "GET /nope") +
               " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    ASSERT_TRUE(pipe.WriteRaw(batch));
    const HttpResponse get = c.Get("/metrics");
    for (int i = 0; i < 100; ++i) {
      const HttpResponse r = pipe.Read(i % 3 == 1);
      ASSERT_EQ(r.status, i % 3 == 2 ? 404u : 200u) << "answer " << i;
      if (i % 3 == 1) {
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.Header("Content-Type"), get.Header("Content-Type"));
      }
    }
  }

  ASSERT_TRUE(c.Process().Running());
  stalled.clear();
  EXPECT_LE(SettledFds(c, baseline), baseline);
}

TEST_F(LoadTest, ClientsThatVanishMidAnswerLeaveNothingBehind) {
  NetNs ns;
  PopulateNamespace(ns);
  // Enough devices for an answer larger than the socket buffers.
  std::string batch;
  for (int i = 0; i < 50; ++i) {
    batch +=
        "link add big" + std::to_string(i) + " type veth peer name bigp" + std::to_string(i) + "\n";
  }
  WriteFile("/dev/shm/corvane-load-" + ns.Name(), batch);
  ns.Ip("-batch /dev/shm/corvane-load-" + ns.Name());
  unlink(("/dev/shm/corvane-load-" + ns.Name()).c_str());
  CorvaneInstance c(ns);
  const int baseline = IdleFds(c);
  // Larger than what the kernel buffers on both sides: the service is still
  // writing when the client goes.
  EXPECT_GT(c.Get("/metrics").body.size(), 128u * 1024);

  for (int i = 0; i < 50; ++i) {
    const int fd = ns.Connect(kPort);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    if (i % 2 == 0) {
      char buf[256];
      recv(fd, buf, sizeof buf, 0);  // read the start of the answer, then go
    }
    // Half go with a reset, half with an orderly close.
    if (i % 4 < 2) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
  }
  EXPECT_EQ(c.Get("/healthz").status, 200u);
  EXPECT_EQ(c.Get("/metrics").status, 200u);
  EXPECT_LE(SettledFds(c, baseline), baseline);
  EXPECT_TRUE(c.Process().Running());
}

TEST_F(LoadTest, DevicesComingAndGoingDuringScrapes) {
  NetNs ns;
  PopulateNamespace(ns);
  CorvaneInstance c(ns);
  const std::set<std::string> families = c.Scrape().FamilyNames();

  std::atomic<bool> churning{true};
  std::thread churn([&] {
    for (int i = 0; i < 40; ++i) {
      const std::string a = "hp" + std::to_string(i % 4);
      int st = 0;
      ns.Sh("ip link add " + a + " type veth peer name " + a + "p && ip link set " + a +
                " up && ip link del " + a,
            &st);
    }
    churning = false;
  });
  int scrapes = 0;
  while (churning.load() || scrapes < 20) {
    const HttpResponse r = c.Get("/metrics");
    ASSERT_EQ(r.status, 200u) << "scrape " << scrapes << ": " << r.body;
    const Exposition e = ParseExposition(r.body);
    ASSERT_TRUE(e.errors.empty()) << e.errors.front();
    // Every device of the moment carries the same families as the fixed ones.
    EXPECT_EQ(e.FamilyNames(), families) << "scrape " << scrapes;
    ++scrapes;
    if (scrapes > 5000) break;  // bound, whatever the machine's pace
  }
  churn.join();
  EXPECT_TRUE(ErrorLines(c).empty()) << ErrorLines(c).front();
}

TEST_F(LoadTest, SigtermWithFiftyRequestsInFlightEndsWithStatusZero) {
  NetNs ns;
  PopulateNamespace(ns);
  CorvaneInstance c(ns);
  constexpr int kClients = 50;
  std::atomic<int> started{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      HttpConnection conn(ns, kPort);
      ++started;
      // Keep asking until the service goes: every answer is whole or none.
      for (int n = 0; n < 10000; ++n) {
        const HttpResponse r = conn.Send("GET", i % 2 ? "/metrics" : "/healthz");
        if (r.status == 0) return;
        if (r.status != 200) ++unexpected;
        if (!r.keepAlive) return;
      }
    });
  }
  Eventually([&] { return started.load() == kClients; });
  EXPECT_EQ(c.Stop(SIGTERM, std::chrono::seconds(10)), 0);
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_NE(c.Log().find("Exit exporter server completed"), std::string::npos);
}

TEST_F(LoadTest, MemoryDoesNotGrowOverAThousandScrapesOfTwoHundredDevices) {
  if (util::kAddressSanitizer) {
    GTEST_SKIP() << "RSS under AddressSanitizer counts its quarantine; LeakSanitizer judges "
                    "this build";
  }
  NetNs ns;
  std::string batch;
  for (int i = 0; i < 100; ++i) {
    batch +=
        "link add m" + std::to_string(i) + " type veth peer name mp" + std::to_string(i) + "\n";
  }
  const std::string file = "/dev/shm/corvane-mem-" + ns.Name();
  WriteFile(file, batch);
  ns.Ip("-batch " + file);
  unlink(file.c_str());
  CorvaneInstance c(ns);

  HttpConnection conn(ns, kPort);
  const auto scrape = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(conn.Send("GET", "/metrics").status, 200u) << i;
  };
  scrape(100);
  const long after100 = RssKiB(c.Process().Pid());
  scrape(900);
  const long after1000 = RssKiB(c.Process().Pid());
  ASSERT_GT(after100, 0);
  // Generous: allocator caches and arenas may settle a little higher.
  EXPECT_LE(after1000, after100 + after100 / 4 + 4096)
      << "RSS after 100 scrapes " << after100 << " KiB, after 1000 " << after1000 << " KiB";
  RecordProperty("rss_kib_after_100", std::to_string(after100));
  RecordProperty("rss_kib_after_1000", std::to_string(after1000));
}

}  // namespace
}  // namespace corvane::test
