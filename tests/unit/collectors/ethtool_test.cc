/*
 * Checks how ethtool statistics become metrics: first the pure helpers that rewrite a driver's
 * statistic names and plan which to keep, then whole scrapes by EthtoolCollector. No network
 * hardware is involved, because ScrapeOf serves an invented link dump and a lambda handed to the
 * constructor serves the standard statistics. Series runs one collection and flattens its samples
 * into a map, so a test can compare the complete output at once and an unexpected series fails it
 * too.
 */
#include "collectors/ethtool.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ethtool_stats_bytes.h"
#include "prom/metric.h"
#include "recording_logger.h"

namespace corvane::collectors {
namespace {

using test::RecordingLogger;

// A run of bytes other than ASCII letters and digits, underscores included, becomes a single
// underscore, even at either end: "__rx__drops__" gives "_rx_drops_". The two UTF-8 bytes after
// "caf" form one such run.
TEST(SanitizeStatName, LowerCasedUnderscoredAndJoined) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rx_crc_errors", "rx_crc_errors"},
      {"RX_Errors", "rx_errors"},
      {"rx-0.packets", "rx_0_packets"},
      {"tx queue 3  bytes", "tx_queue_3_bytes"},
      {"__rx__drops__", "_rx_drops_"},
      {"rx_bytes(64)", "rx_bytes_64_"},
      {"Rx.Bytes[1-64]", "rx_bytes_1_64_"},
      {"caf\xc3\xa9", "caf_"},
      {"0xff", "0xff"},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(SanitizeStatName(name), want) << name;
}

// A run of capitals is one word, except that its last capital starts the next word when a
// lower-case letter follows: "IntMACXmit" splits as int, mac, xmit. Digits stay with the word
// before them, so "Pkts64Octets" gives "pkts64_octets".
TEST(SnakeCase, TheKernelsStandardStatisticNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FramesTransmittedOK", "frames_transmitted_ok"},
      {"SymbolErrorDuringCarrier", "symbol_error_during_carrier"},
      {"FramesLostDueToIntMACXmitError", "frames_lost_due_to_int_mac_xmit_error"},
      {"FramesAbortedDueToXSColls", "frames_aborted_due_to_xs_colls"},
      {"MACControlFramesTransmitted", "mac_control_frames_transmitted"},
      {"OutOfRangeLengthField", "out_of_range_length_field"},
      {"etherStatsUndersizePkts", "ether_stats_undersize_pkts"},
      {"etherStatsPkts64Octets", "ether_stats_pkts64_octets"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(SnakeCase(name), want) << name;
}

// Kept entries carry their position in the driver's list, so dropped names leave gaps: 0, 6 and 7
// here. "info" and names that begin "std_" once sanitized are reserved, while a bare "std" is not.
// The filtered queue statistic and the empty name vanish without being listed anywhere.
TEST(PlanStatistics, FilterReservedNamesAndTheFirstOfACollision) {
  const std::vector<std::string> names = {
      "rx_errors",    "RX-Errors",        "info",      "Info", "std_frames", "STD.x", "std",
      "peer_ifindex", "rx_queue_0_drops", "rx.errors", "",
  };
  auto filter = DeviceFilter::New("", "rx_queue_.*");
  ASSERT_TRUE(filter);
  const StatPlan plan = PlanStatistics(names, *filter);
  std::vector<std::pair<uint32_t, std::string>> kept;
  for (const StatPlan::Kept& k : plan.kept) kept.emplace_back(k.index, k.metric);
  EXPECT_EQ(kept, (std::vector<std::pair<uint32_t, std::string>>{
                      {0, "rx_errors"}, {6, "std"}, {7, "peer_ifindex"}}));
  EXPECT_EQ(plan.collisions, (std::vector<std::string>{"RX-Errors", "rx.errors"}));
  EXPECT_EQ(plan.reserved, (std::vector<std::string>{"info", "Info", "std_frames", "STD.x"}));

  // The filter sees the driver's name, not the metric name.
  auto upper = DeviceFilter::New("RX-.*", "");
  ASSERT_TRUE(upper);
  // Filtering comes before collision checking: with "rx_errors" filtered out, "RX-Errors" at index
  // 1 finds its metric name free and is kept, where the first plan listed it as a collision.
  const StatPlan only = PlanStatistics(names, *upper);
  ASSERT_EQ(only.kept.size(), 1u);
  EXPECT_EQ(only.kept[0].index, 1u);
  EXPECT_TRUE(only.collisions.empty());
}

// A scrape whose link dump holds these names; none of them is a device of
// this namespace, so their ioctls find no device and are passed over.
Scrape ScrapeOf(std::vector<std::string> names) {
  // The names are captured by value because the scrape calls this after ScrapeOf has returned.
  // Numbering restarts at 100 on each call, so the first name has index 100, the second 101.
  return Scrape(nullptr, [names](const kernel::LinkSelector&, size_t) {
    kernel::LinkDump dump;
    int32_t index = 100;
    for (const std::string& name : names) {
      kernel::LinkMessage& l = dump.links.emplace_back();
      l.index = index++;
      l.name = name;
      l.hasAttributes = true;
    }
    return util::Result<kernel::LinkDump>(std::move(dump));
  });
}

// "name{label values}" -> value of one Collect.
std::map<std::string, double> Series(Collector& collector, Scrape& scrape, bool* failed) {
  prom::MetricSink sink;
  collector.Collect(scrape, sink);
  *failed = sink.Failed();
  std::map<std::string, double> out;
  const prom::Samples& samples = sink.Collected();
  for (const prom::ConstMetric& m : samples) {
    EXPECT_FALSE(m.invalid);
    EXPECT_EQ(m.type, prom::ValueType::kUntyped);
    std::string key = std::string(samples.DescOf(m).FqName()) + "{";
    // A comma follows each value, the last one too, so one label reads "{corvane-e0,}" and a
    // metric without labels would read "{}".
    for (std::string_view v : samples.LabelValues(m)) key += std::string(v) + ",";
    out[key + "}"] = m.value;
  }
  return out;
}

kernel::StandardStats Decoded(const kernel::testbytes::Bytes& payload) {
  auto stats = kernel::DecodeStandardStats(payload);
  EXPECT_TRUE(stats) << stats.error().Text();
  return *stats;
}

// The indexes 100 to 102 in the payloads match those ScrapeOf gives the three names in order. The
// scrape itself has no filter, so it is the collector's own that must drop skip0 despite its full
// statistics. The last device has an empty reply and yields no series, which leaves corvane-e0
// alone in the expected map.
TEST(EthtoolCollector, StandardStatisticsOfTheKeptDevices) {
  RecordingLogger log;
  auto devices = std::make_shared<DeviceFilter>(*DeviceFilter::New("", "skip.*"));
  EthtoolCollector collector(log.Logger(), devices, "", "", [] {
    kernel::StandardStatsDump dump;
    dump.devices.push_back(Decoded(kernel::testbytes::FullStats(100, "corvane-e0")));
    dump.devices.push_back(Decoded(kernel::testbytes::FullStats(101, "skip0")));
    dump.devices.push_back(Decoded(kernel::testbytes::EmptyStats(102, "corvane-e1")));
    return dump;
  });
  Scrape scrape = ScrapeOf({"corvane-e0", "skip0", "corvane-e1"});
  bool failed = true;
  const std::map<std::string, double> got = Series(collector, scrape, &failed);
  EXPECT_FALSE(failed);
  // This local does not hide the namespace: a name looked up before "::" matches only namespaces,
  // types and templates, so std::map below still resolves.
  const std::string std = "node_ethtool_std_";
  EXPECT_EQ(got, (std::map<std::string, double>{
                     {std + "eth_phy_symbol_error_during_carrier{corvane-e0,}", 3},
                     {std + "eth_mac_frames_transmitted_ok{corvane-e0,}", 1000},
                     {std + "eth_mac_frame_check_sequence_errors{corvane-e0,}", 2},
                     {std + "eth_mac_frames_lost_due_to_int_mac_xmit_error{corvane-e0,}", 1},
                     {std + "eth_mac_frame_too_long_errors{corvane-e0,}", 4},
                     {std + "eth_ctrl_mac_control_frames_transmitted{corvane-e0,}", 5},
                     {std + "rmon_ether_stats_undersize_pkts{corvane-e0,}", 6},
                     {std + "rmon_ether_stats_jabbers{corvane-e0,}", 7},
                     {std + "rmon_rx_packets{corvane-e0,0-64,}", 10},
                     {std + "rmon_rx_packets{corvane-e0,65-127,}", 11},
                     {std + "rmon_rx_packets{corvane-e0,1024-,}", 12},
                     {std + "rmon_tx_packets{corvane-e0,0-64,}", 20},
                 }));
  for (const std::string& r : log.Records()) EXPECT_EQ(r.rfind("ERROR", 0), std::string::npos) << r;
}

TEST(EthtoolCollector, AFailedStandardDumpIsReportedAMissingFamilyIsNot) {
  struct Case {
    std::string name;
    kernel::StandardStatsDump dump;
    bool failed;
  };
  kernel::StandardStatsDump failedDump;
  failedDump.failure = util::SystemError(EIO, "netlink receive");
  kernel::StandardStatsDump missing;
  missing.failure = util::SystemError(ENOENT, "generic netlink family \"ethtool\"");
  // Both dumps carry a failure; this flag alone tells a kernel without the family from a dump that
  // went wrong.
  missing.familyMissing = true;
  const std::vector<Case> cases = {
      {"the dump failed", failedDump, true},
      {"no ethtool family", missing, false},
  };
  for (const Case& c : cases) {
    RecordingLogger log;
    EthtoolCollector collector(log.Logger(), nullptr, "", "", [&] { return c.dump; });
    Scrape scrape = ScrapeOf({"lo"});
    bool failed = false;
    EXPECT_TRUE(Series(collector, scrape, &failed).empty()) << c.name;
    EXPECT_EQ(failed, c.failed) << c.name;
    bool logged = false;
    for (const std::string& r : log.Records()) {
      if (r.rfind("ERROR couldn't get standard statistics", 0) == 0) logged = true;
    }
    EXPECT_EQ(logged, c.failed) << c.name;
  }
}

TEST(EthtoolCollector, ABadStatisticPatternChoosesNoneAndSaysSo) {
  RecordingLogger log;
  // The unclosed group makes the pattern invalid. The constructor itself must report that, so no
  // scrape is run and the dump lambda merely fills the argument.
  EthtoolCollector collector(log.Logger(), nullptr, "(rx", "",
                             [] { return kernel::StandardStatsDump{}; });
  ASSERT_FALSE(log.Records().empty());
  EXPECT_EQ(log.Records()[0].rfind(
                "ERROR invalid ethtool statistic pattern, no driver statistic is reported", 0),
            0u)
      << log.Records()[0];
}

TEST(EthtoolCollector, AFailedLinkDumpIsReported) {
  RecordingLogger log;
  EthtoolCollector collector(log.Logger(), nullptr, "", "",
                             [] { return kernel::StandardStatsDump{}; });
  // The standard statistics dump carries no failure here, so the raised flag can come only from
  // the links.
  Scrape scrape(nullptr, [](const kernel::LinkSelector&, size_t) -> util::Result<kernel::LinkDump> {
    return util::SystemError(ENOBUFS, "netlink receive");
  });
  bool failed = false;
  EXPECT_TRUE(Series(collector, scrape, &failed).empty());
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace corvane::collectors
