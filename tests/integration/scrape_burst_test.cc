// Bursts of scrapes against a service whose collections take a while (a
// thousand devices): scrapes that arrive together share collections, a burst
// of scrapes whose clients reset at once costs no collection of its own, and
// a stop with hundreds of scrapes queued ends at once. Heavy: it runs in the
// release build only.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "process_state.h"

namespace corvane::test {
namespace {

constexpr char kScrape[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

class ScrapeBurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
    ns_ = std::make_unique<NetNs>();
    std::string batch;
    for (int i = 0; i < 500; ++i) {
      batch += fmt::format("link add b{}a type veth peer name b{}b\n", i, i);
    }
    TempDir dir;
    WriteFile(dir.File("batch"), batch);
    ns_->Ip("-batch " + dir.File("batch"));
    CorvaneOptions o;
    // Every sysfs file read at each scrape: a collection long enough for a
    // burst to arrive while it runs.
    o.args = {"--self-metrics", "--netclass.source=sysfs"};
    corvane_ = std::make_unique<CorvaneInstance>(*ns_, o);
  }

  // The collections made so far, this scrape's own included.
  double Collections() const {
    const auto n = corvane_->Scrape().Value("corvane_scrape_collections_total");
    EXPECT_TRUE(n.has_value()) << "the self metrics count no collections";
    return n.value_or(0);
  }

  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<CorvaneInstance> corvane_;
};

TEST_F(ScrapeBurstTest, ScrapesWhoseClientsResetCostNoCollectionsOfTheirOwn) {
  const double before = Collections();
  for (int i = 0; i < 200; ++i) {
    const int fd = ns_->Connect(9122);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, kScrape, sizeof kScrape - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof kScrape - 1));
    // Reset, not closed: the connection fails at once.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  // Until the collection the first of them started has ended.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double after = Collections();
  // The burst's first collection, the scrape that reads the count, and one
  // for a request that the first collection had already taken.
  EXPECT_LE(after - before, 3) << "before " << before << ", after " << after;
  EXPECT_GE(after - before, 1);
}

TEST_F(ScrapeBurstTest, ConcurrentScrapesShareTheirCollections) {
  const double before = Collections();
  // Every connection made first, then every request sent at once: connecting
  // 300 one by one can outlast a collection on a busy machine, and requests
  // spread over that long are not concurrent.
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(*ns_, 9122));
    ASSERT_TRUE(conns.back()->Connected()) << i;
  }
  for (size_t i = 0; i < conns.size(); ++i) ASSERT_TRUE(conns[i]->WriteRaw(kScrape)) << i;
  std::string first;
  for (size_t i = 0; i < conns.size(); ++i) {
    const HttpResponse r = conns[i]->Read();
    ASSERT_EQ(r.status, 200u) << i;
    const Exposition e = ParseExposition(r.body);
    // Every answer is whole: each of the thousand veth devices and lo.
    EXPECT_EQ(e.Family("node_network_up").size(), 1001u) << i;
  }
  const double after = Collections();
  EXPECT_LE(after - before, 3) << "before " << before << ", after " << after;
  EXPECT_GE(after - before, 2);
}

TEST_F(ScrapeBurstTest, AStopWithHundredsOfScrapesQueuedEndsAtOnce) {
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(*ns_, 9122));
    ASSERT_TRUE(conns.back()->WriteRaw(kScrape)) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Within the default stop wait of ten seconds, with status 0; a queue that
  // ran every scrape first took half a minute.
  EXPECT_EQ(corvane_->Stop(SIGTERM), 0) << corvane_->Process().Stderr();
  // Each served in full (most share the one collection after the first), or
  // closed without an answer when its collection had not started.
  for (auto& c : conns) {
    const HttpResponse r = c->Read();
    EXPECT_TRUE(r.status == 0 || r.status == 200) << r.status;
  }
}

}  // namespace
}  // namespace corvane::test
