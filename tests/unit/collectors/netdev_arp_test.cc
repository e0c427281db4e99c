/*
 * Checks how kernel link and neighbour messages become per-device network counters and ARP entry
 * counts. Link messages go through ParseNetlinkStats into a map from device to named statistics,
 * Legacy rewrites each device's map in place, and Collect emits the result as counters into a
 * MetricSink. Two peer classes expose the steps in between, so a test can check one alone or
 * rebuild an expected scrape from them. Crafted or injected input stands in for the kernel, except
 * in one ARP test that does a real dump. Several tests compare log records word for word, so
 * rewording a message breaks them.
 */
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../kernel/netlink_bytes.h"
#include "collectors/arp.h"
#include "collectors/netdev.h"
#include "recording_logger.h"

namespace corvane::collectors {

// The steps of a scrape, one by one.
class NetDevCollectorTestPeer {
 public:
  static NetDevStats ParseNetlinkStats(const NetDevCollector& c,
                                       std::span<const kernel::LinkMessage> links) {
    return c.ParseNetlinkStats(links);
  }
  static prom::DescPtr MetricDesc(NetDevCollector& c, std::string_view name,
                                  const std::vector<std::string>& labelNames) {
    return c.MetricDesc(name, labelNames);
  }
  static size_t CachedDescriptors(const NetDevCollector& c) { return c.CachedDescriptors(); }
};

class ArpCollectorTestPeer {
 public:
  // Opens a fresh rtnetlink connection on each call and passes an open failure back as the
  // result's error, so a caller sees one Result for both steps.
  static util::Result<std::map<std::string, uint32_t>> GetTotalArpEntriesRtnl(
      const ArpCollector& c) {
    auto conn = kernel::RtnlConn::Open();
    if (!conn) return conn.error();
    return c.GetTotalArpEntriesRtnl(*conn);
  }
};

namespace {

using Stats = DeviceStats;
using test::RecordingLogger;

// Builds a full set of raw statistics with one shared value. With equal inputs, a sum after Legacy
// shows how many terms went into it.
Stats AllTwentyFour(uint64_t value) {
  Stats s;
  for (std::string_view name : kLinkStatisticNames) s.emplace(name, value);
  return s;
}

// Legacy edits the map it is given, and the whole map is compared afterwards, so a source key left
// behind fails a case just as a wrong sum does.
TEST(NetDevLegacy, RenamesAndSums) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string name;
    Stats in;
    Stats want;
  };
  // Sums are unsigned 64-bit and wrap: 2^64-1 plus 2 gives 1, and twice 2^64-1 plus 1 plus 1 gives
  // 0. The missed count is folded in only when receive_dropped is present; alone it keeps its raw
  // name. An existing target key is overwritten, not added to, so a stale 99 becomes 3.
  const std::vector<Case> cases = {
      {"dropped and missed",
       {{"receive_dropped", 5}, {"receive_missed_errors", 7}},
       {{"receive_drop", 12}}},
      {"frame errors",
       {{"receive_frame_errors", 1},
        {"receive_length_errors", 2},
        {"receive_over_errors", 3},
        {"receive_crc_errors", 4}},
       {{"receive_frame", 10}}},
      {"carrier errors",
       {{"transmit_carrier_errors", 1},
        {"transmit_aborted_errors", 2},
        {"transmit_heartbeat_errors", 3},
        {"transmit_window_errors", 4}},
       {{"transmit_carrier", 10}}},
      {"missed without dropped stays",
       {{"receive_missed_errors", 7}},
       {{"receive_missed_errors", 7}}},
      {"one-to-one renames",
       {{"receive_errors", 1},
        {"receive_fifo_errors", 2},
        {"multicast", 3},
        {"transmit_errors", 4},
        {"transmit_dropped", 5},
        {"transmit_fifo_errors", 6},
        {"collisions", 7},
        {"receive_bytes", 8}},
       {{"receive_errs", 1},
        {"receive_fifo", 2},
        {"receive_multicast", 3},
        {"transmit_errs", 4},
        {"transmit_drop", 5},
        {"transmit_fifo", 6},
        {"transmit_colls", 7},
        {"receive_bytes", 8}}},
      {"a sum past 2^64 wraps",
       {{"receive_dropped", kMax}, {"receive_missed_errors", 2}},
       {{"receive_drop", 1}}},
      {"a four-term sum wraps",
       {{"transmit_carrier_errors", kMax},
        {"transmit_aborted_errors", kMax},
        {"transmit_heartbeat_errors", 1},
        {"transmit_window_errors", 1}},
       {{"transmit_carrier", 0}}},
      {"a stale target is replaced",
       {{"receive_errors", 3}, {"receive_errs", 99}},
       {{"receive_errs", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stats s = c.in;
    NetDevCollector::Legacy(s);
    EXPECT_EQ(s, c.want);
  }
}

// Folding removes seven names: missed joins dropped (1), and the frame and carrier sums each
// absorb three more, so 24 - 1 - 3 - 3 = 17. With each input at 1, the drop family reads 2 and the
// frame and carrier families read 4.
TEST(NetDevLegacy, TwentyFourStatisticsBecomeTheSeventeenFamilies) {
  Stats s = AllTwentyFour(1);
  NetDevCollector::Legacy(s);
  const Stats want = {
      {"receive_bytes", 1},      {"receive_packets", 1},     {"receive_errs", 1},
      {"receive_drop", 2},       {"receive_fifo", 1},        {"receive_frame", 4},
      {"receive_compressed", 1}, {"receive_multicast", 1},   {"receive_nohandler", 1},
      {"transmit_bytes", 1},     {"transmit_packets", 1},    {"transmit_errs", 1},
      {"transmit_drop", 1},      {"transmit_fifo", 1},       {"transmit_colls", 1},
      {"transmit_carrier", 4},   {"transmit_compressed", 1},
  };
  EXPECT_EQ(s, want);
}

// A nullopt leaves that statistics block absent, which differs from a block of zeros. The
// attributes flag is set independently of the blocks, so a link can carry counters and still be
// marked as having no attributes.
kernel::LinkMessage Link(std::string name, std::optional<uint64_t> stats64,
                         std::optional<uint64_t> stats32, bool attributes = true) {
  kernel::LinkMessage link;
  link.name = std::move(name);
  link.hasAttributes = attributes;
  if (stats64) {
    link.stats64.emplace();
    link.stats64->fill(*stats64);
  }
  if (stats32) {
    link.stats.emplace();
    link.stats->fill(*stats32);
  }
  return link;
}

// The fill values reveal the source: "both" must show 64, not 32. A repeated name keeps its last
// message, hence 2 for "dup". The two skipped links log different records, in link order.
TEST(NetDevParse, SkipsUnusableLinksAndPrefersStats64) {
  RecordingLogger log;
  NetDevCollector collector(log.Logger());
  const std::vector<kernel::LinkMessage> links = {
      Link("bare", std::nullopt, std::nullopt, false),
      Link("nostats", std::nullopt, std::nullopt),
      Link("both", 64, 32),
      Link("old", std::nullopt, 32),
      Link("dup", 1, std::nullopt),
      Link("dup", 2, std::nullopt),
  };
  NetDevStats stats = NetDevCollectorTestPeer::ParseNetlinkStats(collector, links);
  NetDevStats want = {
      {"both", AllTwentyFour(64)}, {"old", AllTwentyFour(32)}, {"dup", AllTwentyFour(2)}};
  EXPECT_EQ(stats, want);
  EXPECT_EQ(log.Records(), (std::vector<std::string>{"DEBUG No netlink attributes, skipping",
                                                     "DEBUG No netlink stats, skipping"}));
}

TEST(NetDevDescriptors, CachedOnceWithTheFirstLabels) {
  NetDevCollector collector;
  const prom::DescPtr first =
      NetDevCollectorTestPeer::MetricDesc(collector, "receive_drop", {"device"});
  EXPECT_EQ(first->FqName(), "node_network_receive_drop_total");
  EXPECT_EQ(first->Help(), "Network device statistic receive_drop.");
  EXPECT_EQ(first->VariableLabels(), std::vector<std::string>{"device"});
  // The cache is keyed by name alone: asking again with other labels returns the first descriptor
  // and ignores the new labels.
  EXPECT_EQ(NetDevCollectorTestPeer::MetricDesc(collector, "receive_drop", {"other", "labels"}),
            first);

  // Overlapping scrapes share one descriptor per name.
  Stats names = AllTwentyFour(0);
  // Legacy cuts the names down to the 17 emitted families. receive_drop is among them and already
  // cached, so the expected total stays 17, not 18.
  NetDevCollector::Legacy(names);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the outer vector never reallocates under them. Each thread
  // appends only to its own element and needs no lock; t is captured by value because the loop
  // goes on changing it.
  std::vector<std::vector<prom::DescPtr>> seen(4);
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (const auto& [name, value] : names)
        seen[t].push_back(NetDevCollectorTestPeer::MetricDesc(collector, name, {"device"}));
    });
  }
  // Joining must come before the checks below, which read what the threads wrote.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(NetDevCollectorTestPeer::CachedDescriptors(collector), 17u);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

// A link source that decodes one crafted link message per (name, stats64) pair.
LinkSource Links(std::vector<std::pair<std::string, kernel::testbytes::Bytes>> links) {
  // The closure owns the links and rebuilds the messages on each call, so repeated scrapes see the
  // same input and the caller's data need not outlive it.
  return [links = std::move(links)]() {
    using namespace kernel::testbytes;
    std::vector<kernel::NetlinkMessage> messages;
    for (const auto& [name, stats64] : links) {
      kernel::NetlinkMessage m;
      m.type = 16;  // RTM_NEWLINK
      m.data = LinkPayload(1, Concat({Attr(3, Text(name)), Attr(23, stats64)}));
      messages.push_back(std::move(m));
    }
    return kernel::DecodeLinkMessages(messages);
  };
}

TEST(NetDevCollect, SeventeenCountersPerDeviceOrNothingOnFailure) {
  using namespace kernel::testbytes;
  // Holds 24 eight-byte counters, 192 bytes in all. The offsets below are slot times 8: 48 is slot
  // 6, 120 is slot 15 and 16 is slot 2.
  Bytes eth0(24 * 8, 0);
  const uint64_t dropped = 5, missed = 7, max = std::numeric_limits<uint64_t>::max();
  std::memcpy(eth0.data() + 48, &dropped, 8);
  std::memcpy(eth0.data() + 120, &missed, 8);
  std::memcpy(eth0.data() + 16, &max, 8);  // rx_bytes

  RecordingLogger log;
  NetDevCollector collector(
      log.Logger(), Links({{"eth0", eth0}, {"bad\xff", Counters64(24)}, {"lo", Counters64(23)}}));
  prom::MetricSink sink;
  collector.Collect(sink);
  std::map<std::pair<std::string, std::string>, double> got;
  const prom::Samples& samples = sink.Collected();
  for (const prom::ConstMetric& m : samples) {
    EXPECT_EQ(m.type, prom::ValueType::kCounter);
    // Labels are read back through the sample set, since a sample is resolved to its descriptor
    // and label values there.
    got[{samples.DescOf(m).FqName(), std::string(samples.LabelValues(m)[0])}] = m.value;
  }
  auto value = [&](const std::string& family, const std::string& device) {
    auto it = got.find({family, device});
    // Counters are unsigned, so -1 can't be a real value and marks a missing series.
    return it == got.end() ? -1.0 : it->second;
  };
  EXPECT_EQ(got.size(), 2u * 17u);
  EXPECT_EQ(value("node_network_receive_drop_total", "eth0"), 12);
  // A double has 53 bits of mantissa, so 2^64-1 rounds up to 2^64 when emitted.
  EXPECT_EQ(value("node_network_receive_bytes_total", "eth0"), 1.8446744073709552e19);
  // The "lo" block has 23 counters and lacks the last one, which must read as 0 and still be
  // emitted.
  EXPECT_EQ(value("node_network_receive_nohandler_total", "lo"), 0);
  EXPECT_EQ(value("node_network_receive_frame_total", "lo"), 11 + 12 + 13 + 14);
  // The raw name must be gone once its value has moved into the drop family.
  EXPECT_EQ(value("node_network_receive_dropped_total", "eth0"), -1.0);
  // The device whose name is not UTF-8 is dropped sample by sample, with a record each.
  EXPECT_EQ(log.Records().size(), 17u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log.Records().at(0).rfind("ERROR dropping invalid metric", 0), 0u);

  RecordingLogger failed;
  // 100 bytes matches none of the accepted sizes of 23, 24 or 25 counters (184, 192, 200), so
  // decoding fails and the scrape emits nothing.
  NetDevCollector broken(failed.Logger(), Links({{"eth0", Bytes(100, 0)}}));
  prom::MetricSink empty;
  broken.Collect(empty);
  EXPECT_TRUE(empty.Collected().Empty());
  EXPECT_EQ(
      failed.Records(),
      (std::vector<std::string>{"ERROR couldn't get netstats error=\"incorrect size, want: 184 or "
                                "192 or 200\""}));
}

// Compares Collect with the same steps run one by one through the peer, so a shortcut inside
// Collect must still match them on wrapped sums, repeated names and skipped links.
TEST(NetDevCollect, EmitsWhatLegacyMakesOfTheParsedStatistics) {
  // Distinct counters, some near the top so that sums wrap, on links that
  // repeat a name or carry only the older statistics.
  std::mt19937_64 random(7);
  std::vector<kernel::LinkMessage> links;
  for (const std::string name : {"eth1", "eth0", "dup", "old", "dup", "lo", "bare"}) {
    // Passing 0 creates the stats64 block that the next loop fills. "bare" gets counters too, but
    // no attributes, so it must still be skipped.
    kernel::LinkMessage& link = links.emplace_back(Link(name, 0, std::nullopt, name != "bare"));
    // About half the values keep their full 64 bits and can make sums wrap; the rest are shifted
    // down to at most 24 bits.
    for (uint64_t& c : *link.stats64) c = random() >> (random() % 2 == 0 ? 0 : 40);
    if (name == "old") {
      // Copy first, then reset: the other order would leave both blocks empty and the link would
      // be skipped.
      link.stats = link.stats64;
      link.stats64.reset();
    }
  }
  NetDevCollector collector(logger::DefaultCollectorLogger(),
                            [&] { return util::Result<std::vector<kernel::LinkMessage>>(links); });
  prom::MetricSink sink;
  collector.Collect(sink);
  std::map<std::pair<std::string, std::string>, double> got;
  const prom::Samples& samples = sink.Collected();
  for (const prom::ConstMetric& m : samples) {
    const std::pair key(samples.DescOf(m).FqName(), std::string(samples.LabelValues(m)[0]));
    // emplace reports false for a key already present, so "dup" appearing twice in the input must
    // not yield two samples of one series.
    EXPECT_TRUE(got.emplace(key, m.value).second);
  }

  std::map<std::pair<std::string, std::string>, double> want;
  for (auto& [device, stats] : NetDevCollectorTestPeer::ParseNetlinkStats(collector, links)) {
    NetDevCollector::Legacy(stats);
    for (const auto& [name, value] : stats) {
      want[{"node_network_" + name + "_total", device}] = static_cast<double>(value);
    }
  }
  // Seven links give five devices: "dup" counts once and "bare" is skipped.
  EXPECT_EQ(want.size(), 5u * 17u);
  EXPECT_EQ(got, want);
}

kernel::NeighMessage Neigh(uint8_t family, int32_t index, uint16_t state) {
  kernel::NeighMessage n;
  n.family = family;
  n.ifindex = index;
  n.state = state;
  return n;
}

// Index 2 has three IPv4 entries, and the failed one counts too. Entries with the NOARP bit are
// left out even when another state bit is set, so "lo" gets no key at all, not a zero.
TEST(ArpCount, CountsIPv4EntriesExceptNoarpAndLooksEachIndexUpOnce) {
  const std::vector<kernel::NeighMessage> neighbours = {
      Neigh(AF_INET, 2, NUD_REACHABLE),  Neigh(AF_INET, 2, NUD_STALE),
      Neigh(AF_INET, 2, NUD_FAILED),     Neigh(AF_INET, 3, NUD_PERMANENT),
      Neigh(AF_INET6, 2, NUD_REACHABLE), Neigh(AF_INET6, 4, NUD_REACHABLE),
      Neigh(AF_INET, 5, NUD_NOARP),      Neigh(AF_INET, 5, NUD_NOARP | NUD_PERMANENT),
      Neigh(AF_INET, 9, NUD_REACHABLE),  // its interface vanished
      Neigh(AF_INET, 9, NUD_STALE),
  };
  std::map<int32_t, int> lookUps;
  const std::map<int32_t, std::string> names = {{2, "eth0"}, {3, "eth1"}, {4, "eth2"}, {5, "lo"}};
  const auto counts = CountArpEntries(neighbours, [&](int32_t index) -> util::Result<std::string> {
    ++lookUps[index];
    auto it = names.find(index);
    if (it == names.end()) return util::Error("netlink receive: no such device");
    return it->second;
  });
  EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"eth0", 3}, {"eth1", 1}}));
  // Index 4 has only an IPv6 entry and is never looked up, while 5 is looked up although its
  // entries don't count. Index 9 shows that a failed lookup is remembered as well: two entries,
  // one attempt, and the other counts survive.
  EXPECT_EQ(lookUps, (std::map<int32_t, int>{{2, 1}, {3, 1}, {5, 1}, {9, 1}}));
}

TEST(ArpCollector, LogsAnUnusableProcRootAndStillBuilds) {
  RecordingLogger log;
  ArpCollector collector("/nonexistent-proc-root", log.Logger());
  // Asserts instead of expecting, because the next check indexes the first record.
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0],
            "ERROR failed to open procfs error=\"could not read \\\"/nonexistent-proc-root\\\": "
            "stat /nonexistent-proc-root: no such file or directory\"");

  RecordingLogger quiet;
  ArpCollector fine("/proc", quiet.Logger());
  EXPECT_TRUE(quiet.Records().empty());
  // This process's own namespace: the dump itself must work.
  EXPECT_TRUE(ArpCollectorTestPeer::GetTotalArpEntriesRtnl(fine));
}

// The injected opener fails on each call. Collecting twice must log twice, so a failure is neither
// remembered silently nor reported just once.
TEST(ArpCollector, AFailedDumpIsLoggedAndEmitsNothing) {
  RecordingLogger log;
  ArpCollector refused("/proc", log.Logger(), []() -> util::Result<kernel::RtnlConn> {
    return util::SystemError(EACCES, "socket");
  });
  prom::MetricSink sink;
  refused.Collect(sink);
  refused.Collect(sink);
  EXPECT_TRUE(sink.Collected().Empty());
  const std::string record = "ERROR could not get ARP entries error=\"socket: permission denied\"";
  EXPECT_EQ(log.Records(), (std::vector<std::string>{record, record}));
}

}  // namespace
}  // namespace corvane::collectors
