// The namespaces' path of the real binary over sixty network namespaces of the
// test's own: thirty named ones (`ip netns add`), each joined by a veth pair
// to the namespace the service runs in and sent a few datagrams, and thirty
// unnamed ones held by processes (`unshare -n`), some joined to each other,
// some in cgroups named as the kubelet and Docker name theirs. Every value the
// path serves for them is compared with what the kernel says inside each one:
// `ip -s -s -j link` (through `ip -n` or `nsenter`), the namespace's own
// /sys/class/net, /proc/<pid>/net files and neighbour table, read before and
// after the scrape. The include names the test's own named namespaces; the
// machine's unnamed ones are served too, and only counted.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane.h"
#include "files.h"
#include "kernel_tables.h"
#include "netns_support.h"
#include "process_state.h"

namespace corvane::test {
namespace {

using nlohmann::json;

constexpr int kNamed = 30;
constexpr int kUnnamed = 30;

// The sockets the service makes in a namespace to read it (route, generic
// and sock_diag netlink, and an AF_INET one for ioctls) count in that
// namespace's "sockets: used" while it reads.
constexpr double kOwnSockets = 4;

// The sockstat values the kernel keeps for the whole machine and shows in
// every namespace alike: not served per namespace.
const std::set<std::string> kHostWideSockstat = {"TCP_alloc", "TCP_orphan", "TCP_mem", "UDP_mem"};

// One of the test's namespaces, and what the service must say about whose it is.
struct TestNamespace {
  const NetNs* named = nullptr;
  const UnnamedNetns* unnamed = nullptr;
  std::string inode;
  std::string podUid;
  std::string containerId;
  std::string what;  // for messages

  std::string Name() const { return named != nullptr ? named->Name() : ""; }

  std::string Sh(const std::string& command) const {
    return named != nullptr ? named->Sh(command) : unnamed->Sh(command);
  }

  // Link statistics as iproute2 gives them from inside.
  std::string Links() const {
    if (named != nullptr) return Run({"ip", "-n", named->Name(), "-s", "-s", "-j", "link"});
    return Run(unnamed->Exec({"ip", "-s", "-s", "-j", "link"}));
  }

  // A file of the namespace under /proc/net: for an unnamed one the member
  // process's /proc/<pid>/net; for a named one (no process) as a command
  // inside reads its own.
  std::string ProcNet(const std::string& file, const std::string& viaShell) const {
    if (unnamed != nullptr) return ReadFile(fmt::format("/proc/{}/net/{}", unnamed->Pid(), file));
    return viaShell;
  }
};

// What the kernel says inside one namespace.
struct Reading {
  json links;
  std::map<std::string, ClassFiles> classFiles;
  Table netstat;
  Table sockstat;
  std::optional<double> conntrack;
  std::map<std::string, double> arp;  // IPv4 neighbours that are not NOARP, per device
};

// The sections of the output of a script that prints "@@<name>" before each.
std::map<std::string, std::string> Sections(const std::string& out) {
  std::map<std::string, std::string> s;
  std::string* current = nullptr;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("@@", 0) == 0) {
      current = &s[line.substr(2)];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return s;
}

Reading Read(const TestNamespace& ns) {
  Reading r;
  r.links = json::parse(ns.Links(), nullptr, false);
  EXPECT_TRUE(r.links.is_array()) << ns.what;
  std::vector<std::string> devices;
  for (const json& l : r.links) devices.push_back(l.value("ifname", ""));

  std::string script = "echo @@class; (" + ClassFilesCommand() +
                       "); echo @@neigh; ip -j -4 neigh show nud all; echo @@conntrack; "
                       "cat /proc/sys/net/netfilter/nf_conntrack_count 2>/dev/null; ";
  if (ns.named != nullptr) {
    for (const char* f : {"netstat", "snmp", "snmp6", "sockstat", "sockstat6"}) {
      script += fmt::format("echo @@{0}; cat /proc/net/{0} 2>/dev/null; ", f);
    }
  }
  std::map<std::string, std::string> s = Sections(ns.Sh(script + "true"));
  r.classFiles = ParseClassFiles(s["class"], devices);
  r.netstat = NetStatTable(ns.ProcNet("netstat", s["netstat"]), ns.ProcNet("snmp", s["snmp"]),
                           ns.ProcNet("snmp6", s["snmp6"]));
  r.sockstat =
      SockStatTable(ns.ProcNet("sockstat", s["sockstat"]), ns.ProcNet("sockstat6", s["sockstat6"]));
  if (!s["conntrack"].empty()) r.conntrack = std::stod(s["conntrack"]);
  const json neigh = json::parse(s["neigh"], nullptr, false);
  EXPECT_TRUE(neigh.is_array()) << ns.what << ": " << s["neigh"];
  for (const json& n : neigh.is_array() ? neigh : json::array()) {
    const json states = n.value("state", json::array());
    if (std::find(states.begin(), states.end(), "NOARP") == states.end()) {
      ++r.arp[n.value("dev", "")];
    }
  }
  return r;
}

// A series as text: name{label="value",...} with the labels in order.
std::string Series(const std::string& name, const Labels& labels) {
  std::string s = name + "{";
  for (const auto& [k, v] : labels) s += k + "=\"" + v + "\",";
  return s + "}";
}

struct Range {
  double low;
  double high;
};
using Wants = std::map<std::string, Range>;

Range Between(double a, double b) { return {std::min(a, b), std::max(a, b)}; }

// The seventeen device statistics from iproute2's stats64, summed as the service sums.
std::map<std::string, double> DeviceStatistics(const json& link) {
  const json stats = link.value("stats64", json::object());
  const json rx = stats.value("rx", json::object());
  const json tx = stats.value("tx", json::object());
  // iproute2 leaves out some zero counters.
  const auto r = [&](const char* k) { return rx.value(k, 0.0); };
  const auto t = [&](const char* k) { return tx.value(k, 0.0); };
  return {
      {"receive_bytes", r("bytes")},
      {"receive_packets", r("packets")},
      {"receive_errs", r("errors")},
      {"receive_drop", r("dropped") + r("missed_errors")},
      {"receive_fifo", r("fifo_errors")},
      {"receive_frame",
       r("frame_errors") + r("length_errors") + r("over_errors") + r("crc_errors")},
      {"receive_compressed", r("compressed")},
      {"receive_multicast", r("multicast")},
      {"receive_nohandler", r("nohandler")},
      {"transmit_bytes", t("bytes")},
      {"transmit_packets", t("packets")},
      {"transmit_errs", t("errors")},
      {"transmit_drop", t("dropped")},
      {"transmit_fifo", t("fifo_errors")},
      {"transmit_colls", t("collisions")},
      {"transmit_carrier",
       t("carrier_errors") + t("aborted_errors") + t("heartbeat_errors") + t("window_errors")},
      {"transmit_compressed", t("compressed")},
  };
}

const json* LinkNamed(const json& links, const std::string& name) {
  for (const json& l : links) {
    if (l.value("ifname", "") == name) return &l;
  }
  return nullptr;
}

void AddDevices(const Reading& before, const Reading& after, Wants* want) {
  for (const json& link : after.links) {
    const std::string dev = link.value("ifname", "");
    const json* old = LinkNamed(before.links, dev);
    if (old == nullptr) continue;
    const auto low = DeviceStatistics(*old);
    for (const auto& [stat, value] : DeviceStatistics(link)) {
      (*want)[Series("node_network_" + stat + "_total", {{"device", dev}})] =
          Between(low.at(stat), value);
    }
    // The class attributes that netlink carries; the sysfs-only ones are not
    // served for other namespaces.
    const ClassFiles& f = after.classFiles.at(dev);
    const ClassFiles& g = before.classFiles.at(dev);
    for (const ClassAttribute& a : ClassAttributes()) {
      if (a.sysfsOnly || f.count(a.file) == 0) continue;
      const double scale = a.file == "speed" ? 125000 : 1;
      const double now = static_cast<double>(std::stoll(f.at(a.file), nullptr, 0)) * scale;
      const double then = g.count(a.file) != 0
                              ? static_cast<double>(std::stoll(g.at(a.file), nullptr, 0)) * scale
                              : now;
      (*want)[Series(a.metric, {{"device", dev}})] = Between(then, now);
    }
    const auto text = [&](const std::string& name) {
      return f.count(name) != 0 ? f.at(name) : std::string();
    };
    std::string admin = "unknown";
    if (f.count("flags") != 0) admin = (std::stoll(f.at("flags"), nullptr, 0) & 1) ? "up" : "down";
    (*want)[Series("node_network_info", {{"device", dev},
                                         {"address", text("address")},
                                         {"broadcast", text("broadcast")},
                                         {"duplex", text("duplex")},
                                         {"operstate", text("operstate")},
                                         {"adminstate", admin},
                                         {"ifalias", text("ifalias")}})] = {1, 1};
    const double up = text("operstate") == "up" ? 1 : 0;
    (*want)[Series("node_network_up", {{"device", dev}})] = {up, up};
  }
}

void AddProcFiles(const Reading& before, const Reading& after, Wants* want) {
  for (const auto& [field, value] : after.netstat) {
    if (!std::regex_search(field, DefaultNetstatFields()) || before.netstat.count(field) == 0) {
      continue;
    }
    (*want)[Series("node_netstat_" + field, {})] = Between(before.netstat.at(field), value);
  }
  for (const auto& [name, value] : after.sockstat) {
    if (kHostWideSockstat.count(name) != 0 || before.sockstat.count(name) == 0) continue;
    Range r = Between(before.sockstat.at(name), value);
    if (name == "sockets_used") r.high += kOwnSockets;
    (*want)[Series("node_sockstat_" + name, {})] = r;
  }
  if (after.conntrack && before.conntrack) {
    (*want)[Series("node_nf_conntrack_entries", {})] = Between(*before.conntrack, *after.conntrack);
  }
  for (const auto& [device, count] : after.arp) {
    const auto old = before.arp.find(device);
    (*want)[Series("node_arp_entries", {{"device", device}})] =
        Between(old == before.arp.end() ? 0 : old->second, count);
  }
}

// Every served series of the namespace is one the kernel's readings call for,
// with its value between them, and every one they call for is served.
void ExpectServedAsRead(const ServedNamespace& served, const Reading& before,
                        const Reading& after) {
  Wants want;
  AddDevices(before, after, &want);
  AddProcFiles(before, after, &want);
  std::set<std::string> seen;
  for (const Sample& s : served.samples.samples) {
    const std::string series = Series(s.name, s.labels);
    seen.insert(series);
    const auto it = want.find(series);
    if (it == want.end()) {
      ADD_FAILURE() << "served, but not called for by the kernel's readings: " << series << " "
                    << s.value;
      continue;
    }
    EXPECT_GE(s.value, it->second.low) << series;
    EXPECT_LE(s.value, it->second.high) << series;
  }
  for (const auto& [series, range] : want) {
    EXPECT_EQ(seen.count(series), 1u) << "not served: " << series;
  }
}

class NetnsPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces and cgroups";
    for (const char* tool : {"nsenter", "unshare"}) {
      if (!HaveProgram(tool)) GTEST_SKIP() << "needs " << tool << " (util-linux)";
    }
    world_ = std::make_unique<World>();
    if (!world_->cgroups.Unavailable().empty()) GTEST_SKIP() << world_->cgroups.Unavailable();
  }

  // Thirty named namespaces joined to the hub, thirty unnamed ones, traffic.
  void Build() {
    World& w = *world_;
    w.hub.Ip("link set lo up");
    std::string batch;
    for (int i = 0; i < kNamed; ++i) {
      w.named.push_back(std::make_unique<NetNs>());
      const NetNs& ns = *w.named.back();
      batch += fmt::format(
          "link add h{0} type veth peer name eth0 netns {1}\n"
          "addr add 10.77.{0}.1/24 dev h{0}\n"
          "link set h{0} up\n",
          i, ns.Name());
    }
    TempDir dir;
    WriteFile(dir.File("batch"), batch);
    w.hub.Ip("-batch " + dir.File("batch"));
    for (int i = 0; i < kNamed; ++i) {
      w.named[i]->Ip(fmt::format("addr add 10.77.{}.2/24 dev eth0", i));
      w.named[i]->Ip("link set eth0 up");
    }

    const std::vector<OwnerForm> forms = OwnerForms();
    for (int i = 0; i < kUnnamed; ++i) {
      w.unnamed.push_back(std::make_unique<UnnamedNetns>());
      ASSERT_NE(w.unnamed.back()->Inode(), 0u);
    }
    // Every unnamed one in a cgroup of the tree: the owner forms first, then
    // plain ones that name nobody.
    for (int i = 0; i < kUnnamed; ++i) {
      const bool owned = i < static_cast<int>(forms.size());
      w.cgroups.Place(w.unnamed[i]->Pid(),
                      owned ? forms[i].cgroup : fmt::format("system.slice/plain-{}.service", i));
    }
    // Some unnamed ones get loopback traffic, and pairs of them a veth pair.
    for (int i = 0; i < kUnnamed; i += 3) {
      w.unnamed[i]->Sh(
          "ip link set lo up && bash -c 'for k in 1 2 3; do echo hi >/dev/udp/127.0.0.1/9; done'");
    }
    for (int i = 1; i + 1 < kUnnamed; i += 6) {
      w.unnamed[i]->Sh(fmt::format(
          "ip link add u{0} type veth peer name u{0}p netns {1} && ip addr add 10.78.{0}.1/24 "
          "dev u{0} && ip link set u{0} up",
          i, w.unnamed[i + 1]->Pid()));
      w.unnamed[i + 1]->Sh(
          fmt::format("ip addr add 10.78.{0}.2/24 dev u{0}p && ip link set u{0}p up", i));
      w.unnamed[i]->Sh(
          fmt::format("bash -c 'for k in 1 2 3 4; do echo hi >/dev/udp/10.78.{}.2/9; done'", i));
    }
    w.hub.Sh(
        fmt::format("bash -c 'for i in $(seq 0 {}); do for k in 1 2 3; do "
                    "echo hi >/dev/udp/10.77.$i.2/9; done; done'",
                    kNamed - 1));

    const bool plainOwner = OwnCgroupsNameNoOwner();
    for (const auto& ns : w.named) {
      TestNamespace t;
      t.named = ns.get();
      t.inode = std::to_string(InodeOf("/run/netns/" + ns->Name()));
      t.what = ns->Name();
      w.all.push_back(t);
    }
    for (int i = 0; i < kUnnamed; ++i) {
      TestNamespace t;
      t.unnamed = w.unnamed[i].get();
      t.inode = std::to_string(w.unnamed[i]->Inode());
      t.what = fmt::format("unnamed, process {}", w.unnamed[i]->Pid());
      if (i < static_cast<int>(forms.size())) {
        t.podUid = forms[i].podUid;
        t.containerId = forms[i].containerId;
        t.what += ", " + forms[i].what;
      } else if (!plainOwner) {
        continue;  // its owner would be the test's own, which this test does not judge
      }
      w.all.push_back(t);
    }
  }

  std::vector<Reading> ReadAll() const {
    const World& w = *world_;
    std::vector<Reading> out;
    for (const TestNamespace& ns : w.all) out.push_back(Read(ns));
    return out;
  }

  // Members in the order that makes their destruction safe: the processes
  // end before their cgroups are removed, the named namespaces go before the
  // hub their veth peers are in.
  struct World {
    NetNs hub;  // where the service runs
    CgroupTree cgroups;
    std::vector<std::unique_ptr<NetNs>> named;
    std::vector<std::unique_ptr<UnnamedNetns>> unnamed;
    std::vector<TestNamespace> all;  // views of the two above
  };
  std::unique_ptr<World> world_;
};

TEST_F(NetnsPathTest, EveryValueOfSixtyNamespacesIsTheKernelsInsideEach) {
  Build();
  ASSERT_FALSE(HasFatalFailure());
  World& w = *world_;
  CorvaneOptions o;
  o.extraConfig = OurNetnsSection();
  o.args = {"--netns"};
  CorvaneInstance c(w.hub, o);
  const ino_t home = InodeOf("/run/netns/" + w.hub.Name());

  const std::vector<Reading> before = ReadAll();
  const Exposition e = c.Scrape("/metrics/netns");
  const std::vector<Reading> after = ReadAll();
  EXPECT_EQ(ThreadsAway(c.Process().Pid(), home), std::vector<std::string>{});
  EXPECT_EQ(DuplicateSeries(e), std::vector<std::string>{});

  const std::map<std::string, ServedNamespace> served = ByNamespace(e);
  for (size_t i = 0; i < w.all.size(); ++i) {
    const TestNamespace& ns = w.all[i];
    SCOPED_TRACE(ns.what);
    const auto it = served.find(ns.inode);
    ASSERT_NE(it, served.end()) << "not served";
    EXPECT_EQ(it->second.identity, (Labels{{"netns", ns.Name()},
                                           {"netns_inode", ns.inode},
                                           {"pod_uid", ns.podUid},
                                           {"container_id", ns.containerId}}));
    EXPECT_EQ(it->second.mixed, std::vector<std::string>{});
    ExpectServedAsRead(it->second, before[i], after[i]);
  }
  // Traffic did pass, so the comparison above is not one of zeros.
  const auto rx = [&](const TestNamespace& ns, const std::string& dev) {
    return served.at(ns.inode).samples.Value("node_network_receive_packets_total",
                                             {{"device", dev}});
  };
  EXPECT_GE(rx(w.all[0], "eth0").value_or(0), 3);
  EXPECT_GE(rx(w.all[kNamed], "lo").value_or(0), 3);

  // The counts: ours among the machine's others, of which only the named
  // ones are left out (by the include), none by max.
  const double found = e.Value("corvane_netns_found").value_or(-1);
  const double read = e.Value("corvane_netns_read").value_or(-1);
  const double filtered = e.Value("corvane_netns_omitted", {{"reason", "filtered"}}).value_or(-1);
  EXPECT_GE(found, kNamed + kUnnamed);
  EXPECT_GE(read, kNamed + kUnnamed);
  EXPECT_EQ(read, static_cast<double>(served.size()));
  EXPECT_EQ(e.Value("corvane_netns_omitted", {{"reason", "max"}}), 0);
  EXPECT_EQ(found, read + filtered +
                       e.Value("corvane_netns_omitted", {{"reason", "unreadable"}}).value_or(-1));
  for (const auto& [inode, ns] : served) {
    const std::string& name = ns.identity.at("netns");
    EXPECT_TRUE(name.empty() || name.rfind(fmt::format("cvt-{}-", getpid()), 0) == 0) << name;
  }
  // The test's namespaces never fail a collector; the machine's others might.
  const std::vector<Sample> failures = e.Family("corvane_netns_collector_failures");
  EXPECT_EQ(failures.size(), 6u);
  for (const Sample& f : failures) {
    EXPECT_LE(f.value, read - kNamed - kUnnamed) << f.labels.at("collector");
  }

  // The same families as the host's path, with its help and type; the host
  // path has only the hub's devices and no namespace labels.
  const Exposition host = c.Scrape();
  for (const auto& [family, type] : e.type) {
    if (family.rfind("corvane_netns_", 0) == 0) continue;
    ASSERT_EQ(host.type.count(family), 1u) << family;
    EXPECT_EQ(host.type.at(family), type) << family;
    EXPECT_EQ(host.help.at(family), e.help.at(family)) << family;
  }
  std::set<std::string> hostDevices;
  for (const Sample& s : host.samples) {
    EXPECT_EQ(s.labels.count("netns_inode"), 0u) << s.name;
    if (s.name == "node_network_up") hostDevices.insert(s.labels.at("device"));
  }
  EXPECT_EQ(hostDevices.size(), kNamed + 1u);
  EXPECT_EQ(hostDevices.count("h0") + hostDevices.count("lo"), 2u);
  // What the host's path has and the namespaces' path leaves out.
  for (const char* family :
       {"node_network_address_assign_type", "node_network_name_assign_type",
        "node_network_device_id", "node_sockstat_TCP_mem", "node_sockstat_TCP_mem_bytes",
        "node_sockstat_UDP_mem", "node_sockstat_UDP_mem_bytes", "node_sockstat_TCP_alloc",
        "node_sockstat_TCP_orphan"}) {
    EXPECT_EQ(host.type.count(family), 1u) << family;
    EXPECT_EQ(e.type.count(family), 0u) << family;
  }
  EXPECT_EQ(e.type.count("node_nf_conntrack_entries_limit"), 0u);

  // Namespaces that end are gone from the next scrape; the others stay.
  const std::string goneNamed = w.all[0].inode, goneUnnamed = w.all[kNamed].inode;
  w.all.clear();
  w.named.erase(w.named.begin());
  w.unnamed.erase(w.unnamed.begin());
  const std::map<std::string, ServedNamespace> later = ByNamespace(c.Scrape("/metrics/netns"));
  EXPECT_EQ(ThreadsAway(c.Process().Pid(), home), std::vector<std::string>{});
  EXPECT_EQ(later.count(goneNamed) + later.count(goneUnnamed), 0u);
  for (const auto& ns : w.named) {
    EXPECT_EQ(later.count(std::to_string(InodeOf("/run/netns/" + ns->Name()))), 1u) << ns->Name();
  }
  for (const auto& ns : w.unnamed) EXPECT_EQ(later.count(std::to_string(ns->Inode())), 1u);
}

}  // namespace
}  // namespace corvane::test
