// The ethtool and link collectors of the real binary, in namespaces of the
// test's own, compared with the kernel's own tools: `ethtool -S` and
// `ethtool -i` for every driver statistic and the driver identity of veth,
// tun and tap devices, `ip -d -j link show` for the kind and master of every
// device and for the state of a bond's members.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane.h"
#include "process_state.h"

namespace corvane::test {
namespace {

class EthtoolLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces of its own";
  }
};

bool HaveEthtool(const NetNs& ns) {
  int status = 0;
  ns.Sh("command -v ethtool", &status);
  return status == 0;
}

// `ethtool -S dev`: name -> value, in the tool's order.
std::vector<std::pair<std::string, double>> ToolStatistics(const NetNs& ns,
                                                           const std::string& device) {
  std::vector<std::pair<std::string, double>> out;
  std::istringstream lines(ns.Sh("ethtool -S " + device));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.rfind(": ");
    if (line.rfind("     ", 0) != 0 || colon == std::string::npos) continue;
    out.emplace_back(line.substr(5, colon - 5), std::stod(line.substr(colon + 2)));
  }
  return out;
}

// `ethtool -i dev`: field -> text.
std::map<std::string, std::string> ToolIdentity(const NetNs& ns, const std::string& device) {
  std::map<std::string, std::string> out;
  std::istringstream lines(ns.Sh("ethtool -i " + device));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(' ', colon + 1);
    out[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

// veth, tun and tap devices, with traffic across the veth pair.
void AddDevices(const NetNs& ns, const NetNs& peer) {
  ns.Ip("link set lo up");
  ns.Ip("link add va type veth peer name vb netns " + peer.Name());
  ns.Ip("addr add 10.9.0.1/24 dev va");
  peer.Ip("addr add 10.9.0.2/24 dev vb");
  ns.Ip("link set va up");
  peer.Ip("link set vb up");
  ns.Ip("link add vc type veth peer name vd");
  ns.Ip("tuntap add t0 mode tun");
  ns.Ip("tuntap add tp0 mode tap");
}

void Traffic(const NetNs& ns) {
  ns.Sh("bash -c 'for i in $(seq 20); do echo hi >/dev/udp/10.9.0.2/9; done'");
}

TEST_F(EthtoolLinkTest, EveryDriverStatisticAndIdentityAsEthtoolSaysBeforeAndAfterTraffic) {
  NetNs ns;
  NetNs peer;
  if (!HaveEthtool(ns)) GTEST_SKIP() << "needs ethtool (scripts/install-deps.sh test)";
  AddDevices(ns, peer);
  // Widened: every statistic, the per-queue ones too.
  CorvaneOptions o;
  o.args = {"--collectors=+ethtool", "--ethtool.exclude="};
  CorvaneInstance c(ns, o);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before traffic" : "after traffic");
    if (round == 1) Traffic(ns);
    std::map<std::string, std::vector<std::pair<std::string, double>>> before, after;
    for (const char* d : {"va", "vc", "vd"}) before[d] = ToolStatistics(ns, d);
    const Exposition e = c.Scrape();
    for (const char* d : {"va", "vc", "vd"}) after[d] = ToolStatistics(ns, d);

    for (const auto& [device, stats] : after) {
      ASSERT_FALSE(stats.empty()) << device;
      ASSERT_EQ(stats.size(), before[device].size()) << device;
      for (size_t i = 0; i < stats.size(); ++i) {
        const std::string family = "node_ethtool_" + stats[i].first;
        SCOPED_TRACE(device + " " + family);
        const auto value = e.Value(family, {{"device", device}});
        ASSERT_TRUE(value.has_value());
        EXPECT_GE(*value, before[device][i].second);
        EXPECT_LE(*value, stats[i].second);
        EXPECT_EQ(e.type.count(family) ? e.type.at(family) : "", "untyped");
      }
    }
    // tun and tap have no statistics; loopback no driver at all.
    for (const auto& s : e.samples) {
      if (s.name.rfind("node_ethtool_", 0) != 0 || s.name == "node_ethtool_info") continue;
      const std::string device = s.labels.count("device") ? s.labels.at("device") : "";
      EXPECT_TRUE(device == "va" || device == "vc" || device == "vd") << s.name << " " << device;
    }
    EXPECT_EQ(e.Value("node_ethtool_peer_ifindex", {{"device", "vc"}}),
              std::stod(ns.Sh("cat /sys/class/net/vd/ifindex")));
  }

  const Exposition e = c.Scrape();
  std::set<std::string> identified;
  for (const Sample& s : e.Family("node_ethtool_info")) identified.insert(s.labels.at("device"));
  EXPECT_EQ(identified, (std::set<std::string>{"va", "vc", "vd", "t0", "tp0"}));
  for (const char* device : {"va", "vc", "t0", "tp0"}) {
    SCOPED_TRACE(device);
    const std::map<std::string, std::string> tool = ToolIdentity(ns, device);
    EXPECT_EQ(e.Value("node_ethtool_info", {{"device", device},
                                            {"driver", tool.at("driver")},
                                            {"version", tool.at("version")},
                                            {"firmware_version", tool.at("firmware-version")},
                                            {"bus_info", tool.at("bus-info")}}),
              1);
  }
  // The kernel answers the standard groups for every device; none of these
  // drivers sets one, so none is reported.
  for (const auto& s : e.samples)
    EXPECT_EQ(s.name.rfind("node_ethtool_std_", 0), std::string::npos);
}

// By default the per-queue statistics are left out and the rest kept; the
// device filter applies.
TEST_F(EthtoolLinkTest, TheDefaultLeavesOutPerQueueStatistics) {
  NetNs ns;
  NetNs peer;
  if (!HaveEthtool(ns)) GTEST_SKIP() << "needs ethtool (scripts/install-deps.sh test)";
  AddDevices(ns, peer);
  CorvaneOptions o;
  o.args = {"--collectors=+ethtool", "--devices.exclude=vd"};
  CorvaneInstance c(ns, o);
  const Exposition e = c.Scrape();
  std::set<std::string> families;
  for (const auto& s : e.samples) {
    if (s.name.rfind("node_ethtool_", 0) == 0 && s.name != "node_ethtool_info") {
      families.insert(s.name);
      EXPECT_NE(s.labels.at("device"), "vd");
    }
  }
  EXPECT_EQ(families, (std::set<std::string>{"node_ethtool_peer_ifindex"}));
  size_t perQueue = 0;
  for (const auto& [name, value] : ToolStatistics(ns, "va")) {
    if (name.find("queue_") != std::string::npos) ++perQueue;
  }
  EXPECT_GT(perQueue, 0u) << "veth should have per-queue statistics to leave out";
  EXPECT_EQ(e.Family("node_ethtool_peer_ifindex").size(), 2u);  // va and vc
}

// `ip -d -j link show`: device -> (kind, master name).
std::map<std::string, std::pair<std::string, std::string>> ToolKinds(const NetNs& ns) {
  const auto links = nlohmann::json::parse(ns.Sh("ip -d -j link show"));
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& l : links) {
    const std::string kind =
        l.contains("linkinfo") ? l["linkinfo"].value("info_kind", std::string()) : "";
    out[l.at("ifname").get<std::string>()] = {kind, l.value("master", std::string())};
  }
  return out;
}

TEST_F(EthtoolLinkTest, KindAndMasterOfEveryDeviceAsIpSays) {
  NetNs ns;
  NetNs peer;
  AddDevices(ns, peer);
  ns.Ip("link add br0 type bridge");
  ns.Ip("link set vc master br0");
  ns.Ip("link add mv0 link vd type macvlan mode bridge");
  ns.Ip("link add vx0 type vxlan id 42 dstport 4789 local 10.9.0.1");
  ns.Ip("link set br0 up");
  ns.Ip("link set vc up");
  ns.Ip("link set vd up");
  CorvaneOptions o;
  o.args = {"--collectors=+link"};
  CorvaneInstance c(ns, o);
  const Exposition e = c.Scrape();
  const auto tool = ToolKinds(ns);
  EXPECT_EQ(tool.at("va").first, "veth");
  EXPECT_EQ(tool.at("vc").second, "br0");
  std::set<std::string> kinds;
  for (const auto& [device, kindMaster] : tool) {
    SCOPED_TRACE(device);
    kinds.insert(kindMaster.first);
    EXPECT_EQ(
        e.Value("node_network_link_info",
                {{"device", device}, {"kind", kindMaster.first}, {"master", kindMaster.second}}),
        1);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"", "veth", "bridge", "macvlan", "vxlan", "tun"}));
  EXPECT_EQ(e.Family("node_network_link_info").size(), tool.size());
  // The one port, STP off: forwarding, as bridge link show says.
  const auto ports = nlohmann::json::parse(ns.Sh("bridge -j link show"));
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].at("state"), "forwarding");
  EXPECT_EQ(e.Value("node_bridge_port_state", {{"bridge", "br0"}, {"port", "vc"}}), 3);
  EXPECT_TRUE(e.Family("node_bonding_slaves").empty());
}

// Where the kernel has a bonding driver: a bond over two veths, one member
// set down, compared with what ip shows of its members.
TEST_F(EthtoolLinkTest, ABondOverTwoVethsWithOneMemberDown) {
  NetNs ns;
  int status = 0;
  ns.Sh("ip link add bond0 type bond mode active-backup miimon 100 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "this kernel has no bonding driver: ip link add type bond fails";
  ns.Ip("link add m0 type veth peer name m0p");
  ns.Ip("link add m1 type veth peer name m1p");
  ns.Ip("link set m0 master bond0");
  ns.Ip("link set m1 master bond0");
  for (const char* d : {"bond0", "m0", "m0p", "m1p"}) ns.Ip(std::string("link set ") + d + " up");
  ns.Ip("link set m1 down");
  CorvaneOptions o;
  o.args = {"--collectors=+link"};
  CorvaneInstance c(ns, o);
  // The MII monitor notices within a few of its 100 ms rounds.
  Exposition e;
  for (int i = 0; i < 50; ++i) {
    e = c.Scrape();
    if (e.Value("node_bonding_active", {{"master", "bond0"}}) == 1) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(e.Value("node_bonding_slaves", {{"master", "bond0"}}), 2);
  EXPECT_EQ(e.Value("node_bonding_active", {{"master", "bond0"}}), 1);
  const auto links = nlohmann::json::parse(ns.Sh("ip -d -j link show"));
  for (const auto& l : links) {
    if (!l.contains("linkinfo") || l["linkinfo"].value("info_slave_kind", "") != "bond") continue;
    const std::string name = l.at("ifname");
    const auto& data = l["linkinfo"]["info_slave_data"];
    SCOPED_TRACE(name);
    const Labels labels = {{"master", "bond0"}, {"slave", name}};
    EXPECT_EQ(e.Value("node_bonding_slave_mii_up", labels), data.at("mii_status") == "UP" ? 1 : 0);
    EXPECT_EQ(e.Value("node_bonding_slave_backup", labels), data.at("state") == "BACKUP" ? 1 : 0);
    EXPECT_EQ(e.Value("node_bonding_slave_link_failures_total", labels),
              data.at("link_failure_count").get<double>());
  }
}

}  // namespace
}  // namespace corvane::test
