// Device statistics and ARP entries of the real binary, in namespaces of the
// test's own, compared with what the kernel says through sysfs and iproute2.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "process_state.h"

namespace corvane::test {
namespace {

// Checks the network device and ARP metrics of the running service against readings taken in the
// same network namespace. Each test creates its links and neighbours before starting the service,
// then works on parsed scrapes. For statistics, raw sysfs counters are folded into the exposed
// names and bracket the scrape from both sides, since they may move meanwhile; neighbour counts
// stay put and are compared for equality. The remaining tests cover an absent ARP family, a device
// name that is no valid label, and a device list too long for one datagram. Tests share no state,
// as the fixture only skips them without root.
class NetDevArpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces of its own";
  }
};

using DeviceStats = std::map<std::string, std::map<std::string, uint64_t>>;

// Every device's sysfs statistics inside the namespace.
DeviceStats ReadSysfsStats(const NetNs& ns) {
  // The glob is relative to /sys/class/net, so a line reads like "va0/statistics/rx_bytes 1234".
  const std::string out =
      ns.Sh("cd /sys/class/net && for f in */statistics/*; do echo \"$f $(cat $f)\"; done");
  DeviceStats stats;
  std::istringstream lines(out);
  std::string path;
  uint64_t value = 0;
  while (lines >> path >> value) {
    const size_t slash = path.find('/');
    // The first slash ends the device and the last one starts the counter:
    // "va0/statistics/rx_bytes" fills stats["va0"]["rx_bytes"].
    stats[path.substr(0, slash)][path.substr(path.rfind('/') + 1)] = value;
  }
  return stats;
}

// The seventeen exposed statistics from sysfs counters, summed as the service sums.
std::map<std::string, uint64_t> Expected(const std::map<std::string, uint64_t>& s) {
  // A counter the kernel does not offer counts as zero, so the result has the same seventeen keys
  // for whatever device is passed in.
  auto at = [&](const char* name) {
    auto it = s.find(name);
    return it == s.end() ? uint64_t{0} : it->second;
  };
  // Three entries are sums: with rx_dropped 3 and rx_missed_errors 2, receive_drop is 5;
  // receive_frame and transmit_carrier each add four error counters.
  return {
      {"receive_bytes", at("rx_bytes")},
      {"receive_packets", at("rx_packets")},
      {"receive_errs", at("rx_errors")},
      {"receive_drop", at("rx_dropped") + at("rx_missed_errors")},
      {"receive_fifo", at("rx_fifo_errors")},
      {"receive_frame",
       at("rx_frame_errors") + at("rx_length_errors") + at("rx_over_errors") + at("rx_crc_errors")},
      {"receive_compressed", at("rx_compressed")},
      {"receive_multicast", at("multicast")},
      {"receive_nohandler", at("rx_nohandler")},
      {"transmit_bytes", at("tx_bytes")},
      {"transmit_packets", at("tx_packets")},
      {"transmit_errs", at("tx_errors")},
      {"transmit_drop", at("tx_dropped")},
      {"transmit_fifo", at("tx_fifo_errors")},
      {"transmit_colls", at("collisions")},
      {"transmit_carrier", at("tx_carrier_errors") + at("tx_aborted_errors") +
                               at("tx_heartbeat_errors") + at("tx_window_errors")},
      {"transmit_compressed", at("tx_compressed")},
  };
}

// Two veth pairs from `ns` to `peer`, addressed and up.
void AddVethPairs(const NetNs& ns, const NetNs& peer) {
  for (int i = 0; i < 2; ++i) {
    const std::string a = "va" + std::to_string(i);
    const std::string b = "vb" + std::to_string(i);
    const std::string net = "10.1." + std::to_string(i) + ".";
    // The far end is created directly in the peer namespace, which leaves only lo, va0 and va1 to
    // be seen in `ns`.
    ns.Ip("link add " + a + " type veth peer name " + b + " netns " + peer.Name());
    ns.Ip("addr add " + net + "1/24 dev " + a);
    peer.Ip("addr add " + net + "2/24 dev " + b);
    ns.Ip("link set " + a + " up");
    peer.Ip("link set " + b + " up");
  }
  ns.Ip("link set lo up");
}

TEST_F(NetDevArpTest, EveryDeviceCounterLiesBetweenTheKernelsReadings) {
  NetNs ns;
  NetNs peer;
  AddVethPairs(ns, peer);
  // Traffic on both pairs (address resolution and datagrams) and on loopback.
  ns.Sh(
      "bash -c 'for i in 1 2 3 4 5; do echo hi >/dev/udp/10.1.0.2/9; "
      "echo hi >/dev/udp/10.1.1.2/9; echo hi >/dev/udp/127.0.0.1/9; done'");
  CorvaneInstance c(ns);

  // The order of these three reads matters: the counters only grow, so a scrape taken in between
  // must lie within both readings. If a counter goes from 500 to 900, any scraped value from 500
  // to 900 passes.
  const DeviceStats before = ReadSysfsStats(ns);
  const Exposition e = c.Scrape();
  const DeviceStats after = ReadSysfsStats(ns);

  EXPECT_EQ(std::set<std::string>({"lo", "va0", "va1"}), [&] {
    std::set<std::string> names;
    for (const auto& [name, stats] : after) names.insert(name);
    return names;
  }());
  // Only the keys of this map are used, as the list of statistics to check; va0 could be any
  // device.
  const std::map<std::string, uint64_t> sample = Expected(after.at("va0"));
  for (const auto& [stat, unused] : sample) {
    const std::string family = "node_network_" + stat + "_total";
    SCOPED_TRACE(family);
    // Looking up with count first turns a missing family into a failed comparison with "" instead
    // of an exception from at().
    EXPECT_EQ(e.type.count(family) ? e.type.at(family) : "", "counter");
    EXPECT_EQ(e.help.count(family) ? e.help.at(family) : "",
              "Network device statistic " + stat + ".");
    // Together with the lookup of each device below, the equal size rules out samples for devices
    // the kernel does not list.
    EXPECT_EQ(e.Family(family).size(), after.size());
    for (const auto& [device, stats] : after) {
      const auto low = Expected(before.at(device)).at(stat);
      const auto high = Expected(stats).at(stat);
      const auto value = e.Value(family, {{"device", device}});
      // Must stop the test here, because the lines below dereference the optional.
      ASSERT_TRUE(value.has_value()) << device;
      EXPECT_GE(*value, static_cast<double>(low)) << device;
      EXPECT_LE(*value, static_cast<double>(high)) << device;
    }
  }
  // Traffic did pass, so the comparison above is not one of zeros.
  EXPECT_GT(*e.Value("node_network_transmit_packets_total", {{"device", "va0"}}), 0);
  EXPECT_GT(*e.Value("node_network_receive_bytes_total", {{"device", "lo"}}), 0);

  // A device removed between scrapes is simply gone from the next one.
  ns.Ip("link del va1");
  // The same process is scraped again, so this shows that the device list is read anew and not
  // kept from the first scrape.
  const Exposition again = c.Scrape();
  EXPECT_FALSE(again.Value("node_network_receive_bytes_total", {{"device", "va1"}}).has_value());
  EXPECT_TRUE(again.Value("node_network_receive_bytes_total", {{"device", "va0"}}).has_value());
  EXPECT_EQ(c.Process().Stderr().find("couldn't get netstats"), std::string::npos);
}

// IPv4 entries that are not NOARP, per device, as iproute2 lists them.
std::map<std::string, double> KernelArpCounts(const NetNs& ns) {
  std::map<std::string, double> counts;
  // Without "nud all" iproute2 leaves out NOARP entries by itself; asking for them leaves the
  // choice to the filter below.
  std::istringstream lines(ns.Ip("-4 neigh show nud all"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" NOARP") != std::string::npos) continue;
    std::istringstream words(line);
    std::string address, dev, device;
    if (words >> address >> dev >> device && dev == "dev") ++counts[device];
  }
  return counts;
}

TEST_F(NetDevArpTest, ArpEntriesPerDeviceMatchTheKernel) {
  NetNs ns;
  NetNs peer;
  AddVethPairs(ns, peer);
  const std::string mac = " lladdr 02:00:00:00:00:0a";
  ns.Ip("neigh add 10.1.0.10" + mac + " dev va0 nud reachable");
  ns.Ip("neigh add 10.1.0.11" + mac + " dev va0 nud stale");
  // A failed entry has no link-layer address, yet it counts.
  ns.Ip("neigh add 10.1.0.12 dev va0 nud failed");
  ns.Ip("neigh add 10.1.0.13" + mac + " dev va0 nud noarp");
  ns.Ip("neigh add 10.1.1.10" + mac + " dev va1 nud permanent");
  ns.Ip("neigh add 10.1.1.11" + mac + " dev va1 nud noarp");
  // The IPv6 neighbours are there to show that they do not add to the counts.
  ns.Ip("-6 neigh add fe80::10" + mac + " dev va0 nud permanent");
  ns.Ip("-6 neigh add 2001:db8::10" + mac + " dev va1 nud reachable");
  ns.Ip("-6 neigh add 2001:db8::11" + mac + " dev va1 nud permanent");
  CorvaneInstance c(ns);

  const Exposition e = c.Scrape();
  const std::map<std::string, double> kernel = KernelArpCounts(ns);
  // va0 keeps reachable, stale and failed, which makes 3; va1 keeps only the permanent one. Fixed
  // numbers also catch a mistake in the parsing above, which comparing the two maps alone could
  // miss.
  EXPECT_EQ(kernel, (std::map<std::string, double>{{"va0", 3}, {"va1", 1}}));
  std::map<std::string, double> exposed;
  for (const Sample& s : e.Family("node_arp_entries")) exposed[s.labels.at("device")] = s.value;
  EXPECT_EQ(exposed, kernel);
  EXPECT_EQ(e.type.at("node_arp_entries"), "gauge");
  EXPECT_EQ(e.help.at("node_arp_entries"), "ARP entries by device");
  EXPECT_EQ(c.Process().Stderr().find("could not get ARP entries"), std::string::npos);
}

// With only an IPv6 neighbour present the family is left out entirely rather than exposed as zero,
// while the device statistics still appear.
TEST_F(NetDevArpTest, NoIPv4NeighboursMeansNoArpFamily) {
  NetNs ns;
  ns.Ip("link set lo up");
  ns.Ip("link add vx0 type veth peer name vx1");
  ns.Ip("link set vx0 up");
  ns.Ip("link set vx1 up");
  ns.Ip("-6 neigh add 2001:db8::10 lladdr 02:00:00:00:00:0a dev vx0 nud permanent");
  CorvaneInstance c(ns);
  const Exposition e = c.Scrape();
  EXPECT_EQ(e.FamilyNames().count("node_arp_entries"), 0u);
  EXPECT_TRUE(e.Value("node_network_receive_packets_total", {{"device", "vx0"}}).has_value());
  EXPECT_TRUE(e.errors.empty());
}

TEST_F(NetDevArpTest, ADeviceNameThatIsNotUtf8DropsOnlyItsOwnSamples) {
  NetNs ns;
  // The quoting passes two shells: the outer sh turns \$ into a plain $, and bash then expands
  // $'bad\xff' to "bad" followed by the byte 0xFF, which cannot occur in UTF-8.
  ns.Sh(
      "bash -c \"ip link add \\$'bad\\xff' type veth peer name okpeer && "
      "ip link set \\$'bad\\xff' up && ip link set okpeer up && "
      "ip neigh add 10.9.0.1 lladdr 02:00:00:00:00:0a dev \\$'bad\\xff' nud permanent && "
      "ip neigh add 10.9.0.2 lladdr 02:00:00:00:00:0a dev okpeer nud permanent\"");
  CorvaneInstance c(ns);
  const Exposition e = c.Scrape();
  std::set<std::string> devices;
  for (const Sample& s : e.Family("node_network_receive_bytes_total")) {
    devices.insert(s.labels.at("device"));
  }
  EXPECT_EQ(devices, (std::set<std::string>{"lo", "okpeer"}));
  EXPECT_EQ(e.Value("node_arp_entries", {{"device", "okpeer"}}), 1);
  // Both devices have one permanent neighbour, so a size of 1 means the entry of the badly named
  // device was dropped and the other kept.
  EXPECT_EQ(e.Family("node_arp_entries").size(), 1u);
  EXPECT_NE(c.Process().Stderr().find("dropping invalid metric"), std::string::npos);
  EXPECT_TRUE(c.Process().Running());
}

TEST_F(NetDevArpTest, ADumpOfManyDevicesIsReadToItsEnd) {
  NetNs ns;
  // Some hundred links: their dump spans several datagrams, some larger than a page.
  ns.Sh("for i in $(seq 60); do ip link add a$i type veth peer name b$i; done");
  CorvaneInstance c(ns);
  const Exposition e = c.Scrape();
  std::set<std::string> devices;
  for (const Sample& s : e.Family("node_network_transmit_bytes_total")) {
    devices.insert(s.labels.at("device"));
  }
  // Sixty pairs give 120 devices, and lo makes 121.
  EXPECT_EQ(devices.size(), 121u);
  // Each count is 0 or 1, so the sum is 3 only if all three names are present.
  EXPECT_EQ(devices.count("a1") + devices.count("b60") + devices.count("lo"), 3u);

  // Overlapping scrapes each read the whole dump over their own socket.
  std::vector<size_t> counts(4);
  std::vector<std::thread> scrapes;
  for (size_t i = 0; i < counts.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of `counts`, so no lock is needed.
    scrapes.emplace_back([&, i] {
      const HttpResponse r = Fetch(ns, 9122, "GET", "/metrics");
      // Any other status leaves the count at 0, which fails the comparison after the join.
      if (r.status == 200) {
        counts[i] = ParseExposition(r.body).Family("node_network_transmit_bytes_total").size();
      }
    });
  }
  // Joining comes before `counts` is read, and a thread destroyed while still joinable would
  // terminate the test program.
  for (std::thread& t : scrapes) t.join();
  EXPECT_EQ(counts, std::vector<size_t>(4, 121));
  EXPECT_EQ(c.Process().Stderr().find("couldn't get netstats"), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
