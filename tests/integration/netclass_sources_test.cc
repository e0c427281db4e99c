// The two sources of the class attributes side by side in the real binary: the
// netlink source (the link and ethtool dumps, and the three files no dump
// carries, kept until the kernel announces a change) against the sysfs source
// (every file of /sys/class/net read at each scrape), in a namespace holding
// every kind and state of device where the two could part.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "process_state.h"

namespace corvane::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The class attribute families of a scrape: family -> labels -> value.
using Series = std::map<std::string, std::map<Labels, double>>;

bool IsNetClassFamily(const std::string& name) {
  if (!name.starts_with("node_network_")) return false;
  const bool statistic =
      name.starts_with("node_network_receive_") || name.starts_with("node_network_transmit_");
  return !(statistic && name.ends_with("_total"));
}

Series NetClassSeries(const Exposition& e) {
  Series out;
  for (const Sample& s : e.samples) {
    if (IsNetClassFamily(s.name)) out[s.name][s.labels] = s.value;
  }
  return out;
}

std::string Show(const Labels& labels) {
  std::string out;
  for (const auto& [k, v] : labels) out += fmt::format("{}{}={:?}", out.empty() ? "" : ",", k, v);
  return "{" + out + "}";
}

// One line per series that only one side has or that the two value apart.
std::string Differences(const Series& netlink, const Series& sysfs) {
  std::string out;
  std::set<std::string> families;
  for (const auto& [f, s] : netlink) families.insert(f);
  for (const auto& [f, s] : sysfs) families.insert(f);
  static const std::map<Labels, double> kNone;
  for (const std::string& f : families) {
    const auto& a = netlink.count(f) != 0 ? netlink.at(f) : kNone;
    const auto& b = sysfs.count(f) != 0 ? sysfs.at(f) : kNone;
    for (const auto& [labels, value] : a) {
      const auto it = b.find(labels);
      if (it == b.end()) {
        out += fmt::format("netlink only: {}{} {}\n", f, Show(labels), value);
      } else if (it->second != value) {
        out += fmt::format("{}{}: netlink {}, sysfs {}\n", f, Show(labels), value, it->second);
      }
    }
    for (const auto& [labels, value] : b) {
      if (a.count(labels) == 0) out += fmt::format("sysfs only: {}{} {}\n", f, Show(labels), value);
    }
  }
  return out;
}

std::set<std::string> Devices(const Series& series) {
  std::set<std::string> out;
  if (series.count("node_network_up") == 0) return out;
  for (const auto& [labels, value] : series.at("node_network_up")) out.insert(labels.at("device"));
  return out;
}

std::vector<std::string> ListDevices(const NetNs& ns) {
  std::vector<std::string> devs;
  std::istringstream in(ns.Sh("ls /sys/class/net"));
  for (std::string d; in >> d;) devs.push_back(d);
  return devs;
}

// A service of each source in one namespace.
class NetClassSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces of its own";
    ns_ = std::make_unique<NetNs>();
  }

  void StartBoth() {
    CorvaneOptions n;
    n.args = {"--netclass.source=netlink", "--self-metrics"};
    netlink_ = std::make_unique<CorvaneInstance>(*ns_, n);
    CorvaneOptions s;
    s.port = 9123;
    s.args = {"--netclass.source=sysfs", "--self-metrics"};
    sysfs_ = std::make_unique<CorvaneInstance>(*ns_, s);
  }

  // The two sources' series once the kernel holds still: a netlink scrape,
  // a sysfs scrape and a netlink scrape again, until the two netlink ones
  // agree with each other and with sysfs (the kernel applies carrier and
  // operational state changes a moment later), at most `tries` times.
  // Returns the differences of the last look; empty when they agree.
  std::string Compare(int tries = 10, Series* seen = nullptr) {
    std::string last;
    for (int attempt = 0; attempt < tries; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(milliseconds(300));
      const Exposition first = netlink_->Scrape();
      const Exposition other = sysfs_->Scrape();
      const Exposition again = netlink_->Scrape();
      EXPECT_EQ(first.errors, std::vector<std::string>{});
      for (const Exposition* e : {&first, &other}) {
        EXPECT_EQ(e->Value("corvane_scrape_collector_success", {{"collector", "netclass"}}), 1);
      }
      const Series a = NetClassSeries(first);
      const Series b = NetClassSeries(other);
      if (seen != nullptr) *seen = a;
      last = Differences(a, b);
      if (last.empty() && Differences(a, NetClassSeries(again)).empty()) return "";
    }
    return last;
  }

  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<CorvaneInstance> netlink_;
  std::unique_ptr<CorvaneInstance> sysfs_;
};

// Holds a tun or tap device as a process attached to it does.
class Attached {
 public:
  Attached(const NetNs& ns, const std::string& device, const std::string& kind)
      : process_(ns.Exec({TUN_ATTACH, device, kind})) {
    for (int i = 0; i < 500 && process_.Stdout().find("attached") == std::string::npos; ++i) {
      if (!process_.Running()) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_NE(process_.Stdout().find("attached"), std::string::npos) << process_.Stderr();
  }

 private:
  Subprocess process_;
};

// Every kind and state of device where the sources could part, and the
// kernel's own answers to them: the records equal attribute by attribute.
TEST_F(NetClassSourcesTest, TheNetlinkSourceEqualsTheSysfsSourceOnEveryKindOfDevice) {
  NetNs other;
  const std::string alias166(166, 'x');
  const std::string alias255 = std::string(120, 'y') + "  " + std::string(133, 'z');
  // Cut to 128 bytes, then trimmed: the leading spaces do not make room.
  const std::string leading = "   " + std::string(127, 'w');
  ns_->Sh(
      "set -e\n"
      "ip link set lo up\n"
      // veth: both ends up, one end down, both down, the peer in another namespace
      "ip link add va0 type veth peer name va1\n"
      "ip link add vb0 type veth peer name vb1\n"
      "ip link add vc0 type veth peer name vc1\n"
      "ip link add vd0 type veth peer name vd1 netns " +
      other.Name() +
      "\n"
      "for d in va0 va1 vb0 vd0; do ip link set $d up; done\n"
      // a bridge with ports, and empty ones up and down
      "ip link add br0 type bridge\n"
      "ip link add bp0 type veth peer name bq0\n"
      "ip link add bp1 type veth peer name bq1\n"
      "ip link set bp0 master br0\n"
      "ip link set bp1 master br0\n"
      "for d in br0 bp0 bq0 bp1; do ip link set $d up; done\n"
      "ip link add br1 type bridge\n"
      "ip link set br1 up\n"
      "ip link add br2 type bridge\n"
      // ifb, which ethtool leaves out of its dump
      "ip link add ifb0 type ifb\n"
      "ip link set ifb0 up\n"
      // tun and tap, with and without a process attached (below)
      "for d in tun0 tun1; do ip tuntap add $d mode tun; ip link set $d up; done\n"
      "for d in tap0 tap1; do ip tuntap add $d mode tap; ip link set $d up; done\n"
      // macvlan in bridge and passthru mode, macvtap
      "ip link add ml0 type veth peer name ml1\n"
      "ip link add mvb0 link ml0 type macvlan mode bridge\n"
      "ip link add mp0 type veth peer name mp1\n"
      "ip link add mvp0 link mp0 type macvlan mode passthru\n"
      "ip link add mvt0 link va0 type macvtap\n"
      "for d in ml0 ml1 mvb0 mp0 mvp0 mvt0; do ip link set $d up; done\n"
      // vxlan bound to a device, unbound, and protodown
      "ip link add vx0 type vxlan id 42 dstport 4789 dev va0\n"
      "ip link add vx1 type vxlan id 43 dstport 4789\n"
      "ip link add vx2 type vxlan id 44 dstport 4789 dev va0\n"
      "ip link set vx2 protodown on\n"
      "for d in vx0 vx1 vx2; do ip link set $d up; done\n"
      // promiscuous and all-multicast, up and down
      "ip link set va0 promisc on\n"
      "ip link set vb1 allmulticast on\n"
      "ip link set va1 allmulticast on\n"
      // link mode dormant: up with a carrier (operstate dormant), and on a tap
      "ip link add vm0 type veth peer name vm1\n"
      "ip link set vm0 mode dormant\n"
      "ip link set tap0 mode dormant\n"
      "for d in vm0 vm1; do ip link set $d up; done\n"
      // carrier flaps
      "ip link add vf0 type veth peer name vf1\n"
      "ip link set vf0 up\n"
      "for i in 1 2 3; do ip link set vf1 up; ip link set vf1 down; done\n"
      "ip link set vf1 up\n"
      // the widest values: mtu, queue length, a group set through sysfs
      "ip link set va0 mtu 9000\n"
      "ip link set vc0 txqlen 10000\n"
      "echo 3000000000 > /sys/class/net/vc1/netdev_group\n"
      // a renamed device; a changed address, set twice; a random one set to itself
      "ip link set vc1 name renamed1\n"
      "ip link set va1 address 02:11:22:33:44:55\n"
      "ip link set va1 address 02:11:22:33:44:55\n"
      "ip link set vb0 address $(cat /sys/class/net/vb0/address)\n"
      // aliases: inner spaces, a trailing space, 166 and 255 bytes
      "ip link set va0 alias 'with  spaces'\n"
      "ip link set vb0 alias 'trailing '\n"
      "ip link set vc0 alias " +
      alias166 +
      "\n"
      "ip link set br1 alias '" +
      alias255 +
      "'\n"
      "ip link set br2 alias '" +
      leading + "'\n");
  // Kinds this kernel may not have.
  for (const auto& [kind, commands] : std::vector<std::pair<std::string, std::string>>{
           {"dummy", "ip link add dm0 type dummy && ip link set dm0 up"},
           {"bond",
            "ip link add bond0 type bond && ip link add bs0 type veth peer name bs1 && "
            "ip link set bs0 master bond0 && ip link set bond0 up"},
           {"vlan", "ip link add link va0 name vl0 type vlan id 5 && ip link set vl0 up"},
       }) {
    int status = 0;
    const std::string out = ns_->Sh("{ " + commands + "; } 2>&1", &status);
    if (status != 0) std::cout << "skipped " << kind << ": the kernel has no driver: " << out;
  }
  // The widest queue length, which prints as -1, where the kernel takes it.
  {
    int status = 0;
    const std::string out = ns_->Sh("ip link set vc1 txqlen 4294967295 2>&1", &status);
    if (status != 0) std::cout << "skipped txqlen 4294967295: the kernel refuses it: " << out;
  }
  const Attached tun(*ns_, "tun1", "tun");
  const Attached tap(*ns_, "tap1", "tap");

  StartBoth();
  Series seen;
  EXPECT_EQ(Compare(10, &seen), "");
  // Every device of the namespace was compared, and the kinds that matter are there.
  const std::vector<std::string> devs = ListDevices(*ns_);
  EXPECT_EQ(Devices(seen), std::set<std::string>(devs.begin(), devs.end()));
  EXPECT_GE(devs.size(), 34u);
  // What the kernel is known to say, so that both cannot agree on nothing.
  const auto value = [&](const std::string& family, const std::string& device) {
    std::optional<double> out;
    if (seen.count(family) == 0) return out;
    for (const auto& [labels, v] : seen.at(family)) {
      if (labels.at("device") == device) out = v;
    }
    return out;
  };
  EXPECT_EQ(value("node_network_mtu_bytes", "va0"), 9000);
  EXPECT_EQ(value("node_network_transmit_queue_length", "vc0"), 10000);
  EXPECT_EQ(value("node_network_net_dev_group", "renamed1"), -1294967296);
  EXPECT_EQ(value("node_network_name_assign_type", "renamed1"), 4);
  EXPECT_EQ(value("node_network_address_assign_type", "va1"), 3);
  EXPECT_EQ(value("node_network_address_assign_type", "vb0"), 3);
  EXPECT_EQ(value("node_network_iface_link_mode", "vm0"), 1);
  EXPECT_EQ(value("node_network_carrier", "tun1"), 1);
  EXPECT_EQ(value("node_network_carrier", "tun0"), 0);
  EXPECT_EQ(value("node_network_speed_bytes", "ifb0"), std::nullopt);
  EXPECT_EQ(value("node_network_speed_bytes", "va0"), 1250000000);
  EXPECT_GE(value("node_network_carrier_changes_total", "vf0").value_or(0), 6);
  EXPECT_EQ(value("node_network_flags", "va0").value_or(0), 0x1103);  // IFF_PROMISC set
}

// The three sysfs-only files kept by the netlink source follow every change
// the kernel makes to them: a rename, a changed address, the same address set
// again, a device deleted and another registered under its index, under its
// name or another.
TEST_F(NetClassSourcesTest, KeptFilesFollowRenamesAddressesAndIndicesTakenAgain) {
  ns_->Sh(
      "set -e\n"
      "ip link add e0 type veth peer name e1\n"
      "ip link add e2 type veth peer name e3\n"
      "ip link add e4 type bridge\n"
      "for d in e0 e1 e2 e4; do ip link set $d up; done\n");
  StartBoth();
  ASSERT_EQ(Compare(), "");
  const std::string e0 = std::to_string(std::stoi(ns_->Sh("cat /sys/class/net/e0/ifindex")));
  const std::string e4 = std::to_string(std::stoi(ns_->Sh("cat /sys/class/net/e4/ifindex")));
  struct Step {
    std::string name;
    std::string commands;
  };
  const std::vector<Step> steps = {
      {"a rename", "ip link set e2 name renamed2"},
      {"a changed address", "ip link set e0 address 02:00:00:00:01:00"},
      {"a random address set to itself",
       "ip link set renamed2 address $(cat /sys/class/net/renamed2/address)"},
      {"the same address set again", "ip link set e0 address 02:00:00:00:01:00"},
      {"deleted, and a device of the same name at its index",
       "ip link del e0 && ip link add e0 index " + e0 + " type veth peer name e5"},
      {"deleted, and a device of another name at its index",
       "ip link del e4 && ip link add e6 index " + e4 + " type bridge && ip link set e6 up"},
      {"two devices that swapped their names",
       "ip link set e3 name tmp && ip link set renamed2 name e3 && ip link set tmp name renamed2"},
      // Announcements enough to overflow the socket, then a change whose own
      // announcement is lost with them.
      {"a change announced to a full socket",
       "for i in $(seq 300); do echo link add f$i type bridge; done | ip -batch - && "
       "ip link set e0 address 02:00:00:00:02:00"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ns_->Sh(s.commands);
    EXPECT_EQ(Compare(), "");
  }
}

// Devices created, renamed and deleted while scrapes run: no scrape fails, and
// none reports a device twice.
TEST_F(NetClassSourcesTest, ChurnNeverFailsAScrapeNorReportsADeviceTwice) {
  for (int i = 0; i < 20; ++i) ns_->Ip(fmt::format("link add s{} type bridge", i));
  StartBoth();
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int round = 0; round < 12; ++round) {
      std::string batch;
      for (int i = 0; i < 6; ++i) {
        batch += fmt::format("ip link add c{0} type veth peer name pc{0}\n", i);
        batch += fmt::format("ip link set c{} up\n", i);
      }
      for (int i = 0; i < 6; i += 2) batch += fmt::format("ip link set c{0} name r{0}\n", i);
      for (int i = 0; i < 6; ++i) {
        batch += fmt::format("ip link del {}{}\n", i % 2 == 0 ? "r" : "c", i);
      }
      ns_->Sh(batch);
    }
    done = true;
  });
  int scrapes = 0;
  while (!done && scrapes < 400) {
    for (CorvaneInstance* c : {netlink_.get(), sysfs_.get()}) {
      const Exposition e = c->Scrape();
      ++scrapes;
      EXPECT_EQ(e.errors, std::vector<std::string>{});
      EXPECT_EQ(e.Value("corvane_scrape_collector_success", {{"collector", "netclass"}}), 1);
      for (const char* family : {"node_network_up", "node_network_info", "node_network_mtu_bytes",
                                 "node_network_iface_id"}) {
        std::multiset<std::string> devices;
        for (const Sample& s : e.Family(family)) devices.insert(s.labels.at("device"));
        EXPECT_EQ(devices.size(), std::set<std::string>(devices.begin(), devices.end()).size())
            << family << ": a device reported twice";
        EXPECT_GE(devices.size(), 21u) << family;
      }
    }
  }
  churn.join();
  EXPECT_GT(scrapes, 10);
  for (CorvaneInstance* c : {netlink_.get(), sysfs_.get()}) {
    EXPECT_EQ(c->Process().Stderr().find("level=error"), std::string::npos)
        << c->Process().Stderr();
  }
  // Quiet again: the two agree.
  EXPECT_EQ(Compare(), "");
}

// Where /sys is not the kernel's (a container without it), the netlink source
// still reports every device, without the three sysfs-only attributes; the
// sysfs source reports none. Neither says that it failed.
TEST_F(NetClassSourcesTest, WithoutSysfsOnlyTheNetlinkSourceReportsTheDevices) {
  ns_->Ip("link add w0 type veth peer name w1");
  ns_->Ip("link set w0 up");
  // A mount namespace of its own, where /sys is an empty file system.
  const std::vector<std::string> noSys = {"unshare", "-m", "sh", "-c",
                                          "mount -t tmpfs none /sys && exec \"$0\" \"$@\""};
  for (const std::string source : {"netlink", "sysfs"}) {
    SCOPED_TRACE(source);
    CorvaneOptions o;
    o.wrapper = noSys;
    o.args = {"--netclass.source=" + source, "--self-metrics"};
    CorvaneInstance c(*ns_, o);
    const Exposition e = c.Scrape();
    EXPECT_EQ(e.Value("corvane_scrape_collector_success", {{"collector", "netclass"}}), 1);
    const Series series = NetClassSeries(e);
    if (source == "sysfs") {
      EXPECT_EQ(series, Series{});
      continue;
    }
    EXPECT_EQ(Devices(series), (std::set<std::string>{"lo", "w0", "w1"}));
    for (const char* family : {"node_network_address_assign_type", "node_network_device_id",
                               "node_network_name_assign_type"}) {
      EXPECT_EQ(series.count(family), 0u) << family;
    }
    EXPECT_EQ(e.Value("node_network_mtu_bytes", {{"device", "w0"}}), 1500);
    EXPECT_EQ(e.Value("node_network_up", {{"device", "w1"}}), 0);
  }
}

// A /sys mounted in another network namespace shows that namespace's devices:
// their files are used only for a dumped device of the same name and index.
TEST_F(NetClassSourcesTest, ASysOfAnotherNamespaceGivesOnlyItsSameDevicesFiles) {
  NetNs other;
  other.Ip("link add x0 type veth peer name x1");    // indices 2 and 3 there
  ns_->Ip("link add pad type bridge");               // index 2 here
  ns_->Ip("link add x0 type veth peer name x1");     // indices 3 and 4 here
  ns_->Ip("link set x1 address 02:00:00:00:03:01");  // set here: 3; random there: 1
  CorvaneOptions o;
  o.wrapper = {"unshare", "-m", "sh", "-c",
               "nsenter --net=/run/netns/" + other.Name() +
                   " mount -t sysfs none /sys && exec \"$0\" \"$@\""};
  o.args = {"--netclass.source=netlink"};
  CorvaneInstance c(*ns_, o);
  const Exposition e = c.Scrape();
  for (const char* device : {"x0", "x1", "pad"}) {
    EXPECT_EQ(e.Value("node_network_address_assign_type", {{"device", device}}), std::nullopt)
        << device;
    EXPECT_EQ(e.Value("node_network_up", {{"device", device}}), 0) << device;
  }
  // lo is index 1 everywhere: its files are taken, and are the same.
  EXPECT_EQ(e.Value("node_network_address_assign_type", {{"device", "lo"}}), 0);
}

TEST_F(NetClassSourcesTest, AnUnknownSourceEndsStartUp) {
  CorvaneOptions o;
  o.waitReady = false;
  o.args = {"--netclass.source=procfs"};
  CorvaneInstance c(*ns_, o);
  const auto st = c.Process().Wait(seconds(10));
  ASSERT_TRUE(st.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << "wait status " << *st;
  EXPECT_NE(c.Process().Stderr().find("invalid netclass source \"procfs\""), std::string::npos)
      << c.Process().Stderr();
}

}  // namespace
}  // namespace corvane::test
