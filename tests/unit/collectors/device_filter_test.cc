/*
 * Tests DeviceFilter by itself and then in the netclass, netdev and arp collectors that take one.
 * The first tests feed patterns straight to DeviceFilter::New and compare the kept names or the
 * error text. The collector tests scrape into a MetricSink and read the device names back from the
 * samples with SampledDevices. Where it matters they also check the work done on the way: which
 * directories were opened, how often an index was looked up, and that nothing was logged.
 */
#include "collectors/device_filter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <re2/re2.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "collectors/arp.h"
#include "collectors/netclass.h"
#include "collectors/netdev.h"
#include "netclass_fixture.h"
#include "recording_logger.h"
#include "sysfs_tree.h"
#include "util/unique_fd.h"

namespace corvane::collectors {
namespace {

using test::RecordingLogger;
using test::SysfsTree;

// A pattern that does not compile fails the test but still yields a filter, the default one that
// keeps everything, so callers can use the result without a null check.
std::shared_ptr<const DeviceFilter> Filter(std::string_view include, std::string_view exclude) {
  auto filter = DeviceFilter::New(include, exclude);
  EXPECT_TRUE(filter) << filter.error().Text();
  return std::make_shared<const DeviceFilter>(filter ? *filter : DeviceFilter());
}

// The devices that the samples of one scrape name, in their first label.
std::set<std::string> SampledDevices(prom::MetricSink& sink) {
  std::set<std::string> out;
  const prom::Samples& samples = sink.Collected();
  for (const prom::ConstMetric& m : samples) out.emplace(samples.LabelValues(m)[0]);
  return out;
}

TEST(DeviceFilter, KeepsWholeNamesIncludedAndNotExcluded) {
  // The names are near misses of one another: eth is a prefix of eth0, xeth0 contains it, one name
  // is empty, and "\xff" is a byte that cannot occur in UTF-8.
  const std::vector<std::string> devices = {"eth0", "eth", "eth10", "cali1a2b", "lxc00",
                                            "lo",   "",    "xeth0", "cali\xff", "bond0.100"};
  struct Case {
    std::string include, exclude;
    std::set<std::string> kept;
  };
  // An empty pattern sets no condition. In the case "eth.*|lo" without "eth1.*", eth10 matches
  // both patterns and goes, while eth0, eth and lo match only the first and stay.
  const std::vector<Case> cases = {
      {"", "", {devices.begin(), devices.end()}},
      // Whole names only: "eth" keeps neither eth0 nor xeth0.
      {"eth", "", {"eth"}},
      {"eth.*", "", {"eth0", "eth", "eth10"}},
      {"eth[0-9]+|lo", "", {"eth0", "eth10", "lo"}},
      {"", "cali.*|lxc.*", {"eth0", "eth", "eth10", "lo", "", "xeth0", "bond0.100"}},
      // Every name is bytes: ".*" matches one that is not UTF-8 too.
      {"", ".*", {}},
      {"",
       "lo",
       {"eth0", "eth", "eth10", "cali1a2b", "lxc00", "", "xeth0", "cali\xff", "bond0.100"}},
      // Exclusion wins over inclusion.
      {"eth.*|lo", "eth1.*", {"eth0", "eth", "lo"}},
      {"bond0\\.100", "", {"bond0.100"}},
      {"(?i)ETH0", "", {"eth0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("include=" + c.include + " exclude=" + c.exclude);
    const auto filter = DeviceFilter::New(c.include, c.exclude);
    ASSERT_TRUE(filter) << filter.error().Text();
    // True for the first case alone: one pattern on either side is enough to make it false, even
    // if that pattern would match every name.
    EXPECT_EQ(filter->KeepsAll(), c.include.empty() && c.exclude.empty());
    std::set<std::string> kept;
    for (const std::string& d : devices) {
      if (filter->Keeps(d)) kept.insert(d);
    }
    EXPECT_EQ(kept, c.kept);
  }
  EXPECT_TRUE(DeviceFilter().KeepsAll());
  EXPECT_TRUE(DeviceFilter().Keeps("anything"));
}

TEST(DeviceFilter, BadPatternsNameTheirRoleAndRe2sReason) {
  struct Case {
    std::string include, exclude, error;
  };
  const std::vector<Case> cases = {
      {"eth(", "", "invalid device include pattern \"eth(\": missing ): eth("},
      {"", "cali[", "invalid device exclude pattern \"cali[\": missing ]: ["},
      // The include pattern is checked first.
      {"*", "+", "invalid device include pattern \"*\": no argument for repetition operator: *"},
      {"", "a{2,1001}",
       "invalid device exclude pattern \"a{2,1001}\": invalid repetition size: "
       "{2,1001}"},
      {"", "\"x\\", "invalid device exclude pattern \"\\\"x\\\\\": trailing \\"},
  };
  for (const Case& c : cases) {
    const auto filter = DeviceFilter::New(c.include, c.exclude);
    // Stops here if the pattern was accepted, since there would be no error to read below.
    ASSERT_FALSE(filter) << c.error;
    EXPECT_EQ(filter.error().Text(), c.error);
  }
}

// The netclass tests, once per source.
class NetClassFilter : public ::testing::TestWithParam<NetClassSource> {};

// Runs each TEST_P of this suite with both sources; the last argument derives the instance's name
// from its source.
INSTANTIATE_TEST_SUITE_P(Sources, NetClassFilter,
                         ::testing::Values(NetClassSource::kNetlink, NetClassSource::kSysfs),
                         test::SourceName);

// The kernel itself tells which device directories were opened, so an excluded
// device that were read, even in part or on a helper thread, would show.
TEST_P(NetClassFilter, ExcludedDevicesAreNeverOpened) {
  struct Case {
    size_t devices;  // half named cali*, half eth*
    std::string include, exclude;
  };
  // With kParallelFrom * 2 devices, exactly kParallelFrom are left once the cali half is dropped,
  // so the number of kept devices still reaches that constant. The last case includes cali1 by
  // name and excludes it again, and exclusion must win there too.
  const std::vector<Case> cases = {
      {4, "", "cali.*"},
      {4, "eth.*", ""},
      {NetClassCollector::kParallelFrom * 2, "", "cali.*"},
      {NetClassCollector::kParallelFrom * 2, "eth.*|cali1", "cali.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} devices, include={} exclude={}", c.devices, c.include, c.exclude));
    test::NetClassFixture fixture;
    test::OpenWatch watch;
    std::set<std::string> kept;
    // Even numbers become eth and odd ones cali. Four devices are eth0, cali1, eth2 and cali3, so
    // two are kept, and at seven samples each the scrape must give 14.
    for (size_t i = 0; i < c.devices; ++i) {
      const std::string name = fmt::format("{}{}", i % 2 == 0 ? "eth" : "cali", i);
      const std::string index = fmt::format("{}\n", i + 2);
      fixture.AddDevice(name, {{"operstate", "up\n"},
                               {"dormant", "0\n"},
                               {"mtu", "1500\n"},
                               {"ifindex", index},
                               {"iflink", index},
                               {"type", "1\n"}});
      // Watched only after its files are written, so that making the tree is not taken for a read
      // by the collector.
      watch.Watch(fixture.Tree().DeviceDir(name), name);
      if (i % 2 == 0) kept.insert(name);
    }
    RecordingLogger log;
    auto collector = fixture.Collector(GetParam(), log.Logger(), Filter(c.include, c.exclude));
    // The baseline: neither the set-up nor building the collector has opened a device directory,
    // so whatever is seen below comes from the scrape.
    ASSERT_EQ(watch.Opened(), std::set<std::string>{});
    prom::MetricSink sink;
    collector->Collect(sink);
    // Equality checks both directions: no excluded directory was opened, and each kept one was,
    // which also shows that the watch works.
    EXPECT_EQ(watch.Opened(), kept);
    EXPECT_EQ(SampledDevices(sink), kept);
    // up, info, dormant, mtu, iface_id, iface_link, protocol_type
    EXPECT_EQ(sink.Collected().Size(), kept.size() * 7);
    // Passing over an excluded device is normal and must leave no log record.
    EXPECT_EQ(log.Records(), std::vector<std::string>{});
  }
}

// A filter handed over before it has its patterns: main builds the collectors
// first and the filter from the configuration later, before any scrape.
TEST_P(NetClassFilter, ReadsTheFilterAsItIsAtEachScrape) {
  test::NetClassFixture fixture;
  fixture.AddDevice("eth0", {{"operstate", "up\n"}, {"ifindex", "2\n"}});
  fixture.AddDevice("cali0", {{"operstate", "up\n"}, {"ifindex", "3\n"}});
  // The collector shares this object, which is changed in place below. If it copied the filter
  // when built, it would go on using the empty one, and cali0 would appear in the samples.
  auto filter = std::make_shared<DeviceFilter>();
  auto collector = fixture.Collector(GetParam(), logger::DefaultCollectorLogger(), filter);
  auto set = DeviceFilter::New("", "cali.*");
  ASSERT_TRUE(set);
  *filter = *set;
  prom::MetricSink sink;
  collector->Collect(sink);
  EXPECT_EQ(SampledDevices(sink), std::set<std::string>{"eth0"});
}

// Gives every counter of the device the same value, so a sample's value tells which device it came
// from. Without statistics, stats64 stays empty.
kernel::LinkMessage Link(std::string name, uint64_t value, bool withStats = true) {
  kernel::LinkMessage link;
  link.name = std::move(name);
  link.hasAttributes = true;
  if (withStats) {
    link.stats64.emplace();
    link.stats64->fill(value);
  }
  return link;
}

TEST(NetDevCollector, BuildsNothingForExcludedDevices) {
  const std::vector<kernel::LinkMessage> links = {
      Link("eth0", 1), Link("cali1", 2), Link("lo", 3),
      // Excluded, so passed over before its missing statistics are noticed.
      Link("cali2", 0, false)};
  RecordingLogger log;
  // The links come from a function handed to the collector, so this test needs neither a kernel
  // socket nor real devices.
  NetDevCollector collector(
      log.Logger(), [&] { return util::Result<std::vector<kernel::LinkMessage>>(links); },
      Filter("", "cali.*"));
  prom::MetricSink sink;
  collector.Collect(sink);
  EXPECT_EQ(SampledDevices(sink), (std::set<std::string>{"eth0", "lo"}));
  const prom::Samples& samples = sink.Collected();
  // Two kept devices, eth0 and lo, with 17 counters each: 34 samples.
  EXPECT_EQ(samples.Size(), 2u * 17u);
  for (const prom::ConstMetric& m : samples) {
    if (samples.DescOf(m).FqName() == "node_network_receive_bytes_total") {
      // 1 and 3 are the values given to eth0 and lo above; a 2 would have come from the excluded
      // cali1.
      EXPECT_EQ(m.value, samples.LabelValues(m)[0] == "eth0" ? 1 : 3);
    }
  }
  EXPECT_EQ(log.Records(), std::vector<std::string>{});
}

kernel::NeighMessage Neigh(int32_t index, uint16_t state = NUD_REACHABLE) {
  kernel::NeighMessage n;
  n.family = AF_INET;
  n.ifindex = index;
  n.state = state;
  return n;
}

TEST(ArpCount, CountsOnlyKeptDevicesAndLooksEachIndexUpOnce) {
  // Index 2 occurs twice, 3 three times and 4 once, which gives the counts of the unfiltered case.
  // Index 5 is in state NUD_NOARP and is missing from every expected result, even where no pattern
  // excludes lo.
  const std::vector<kernel::NeighMessage> neighbours = {
      Neigh(2), Neigh(2), Neigh(3), Neigh(3), Neigh(3), Neigh(4), Neigh(5, NUD_NOARP)};
  const std::map<int32_t, std::string> names = {{2, "eth0"}, {3, "cali7"}, {4, "lxc1"}, {5, "lo"}};
  struct Case {
    std::string include, exclude;
    std::map<std::string, uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"", "", {{"eth0", 2}, {"cali7", 3}, {"lxc1", 1}}},
      {"", "cali.*|lxc.*", {{"eth0", 2}}},
      {"cali.*", "", {{"cali7", 3}}},
      {"", ".*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("include=" + c.include + " exclude=" + c.exclude);
    std::map<int32_t, int> lookUps;
    const auto counts = CountArpEntries(
        neighbours,
        [&](int32_t index) -> util::Result<std::string> {
          ++lookUps[index];
          // Throws for an index that is not in the table, so a look-up of anything but 2 to 5
          // would not pass unnoticed.
          return names.at(index);
        },
        *Filter(c.include, c.exclude));
    EXPECT_EQ(counts, c.want);
    // Seven entries but four look-ups, the same in every case: the filter works on names, so even
    // a device that is dropped needs its name once, and repeats must reuse the answer.
    EXPECT_EQ(lookUps, (std::map<int32_t, int>{{2, 1}, {3, 1}, {4, 1}, {5, 1}}));
  }
}

// Over this process's own neighbour table: the collector hands its filter to
// the count.
TEST(ArpCollector, EmitsOnlyKeptDevices) {
  // An unfiltered scrape comes first, to learn which devices this machine has; the expected result
  // is derived from it.
  prom::MetricSink all;
  ArpCollector("/proc").Collect(all);
  const std::set<std::string> devices = SampledDevices(all);
  if (devices.empty()) GTEST_SKIP() << "no IPv4 neighbour in this network namespace";
  // The set is not empty here, so begin() is valid. With a single device `want` becomes empty, and
  // the filtered scrape must then give no samples.
  const std::string excluded = *devices.begin();
  std::set<std::string> want = devices;
  want.erase(excluded);

  // A device name can hold characters that mean something in a pattern, such as the dot in
  // bond0.100. QuoteMeta makes them literal, so that only this one name is excluded.
  ArpCollector filtered("/proc", logger::DefaultCollectorLogger(), kernel::RtnlConn::Open,
                        Filter("", RE2::QuoteMeta(excluded)));
  prom::MetricSink sink;
  filtered.Collect(sink);
  EXPECT_EQ(SampledDevices(sink), want);
}

}  // namespace
}  // namespace corvane::collectors
