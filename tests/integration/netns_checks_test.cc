// The namespaces' path of the real binary with a few namespaces of the test's
// own: where it is served and where not, which namespaces the selection keeps,
// what it serves without the rights to enter namespaces, namespaces that come
// and go while it is scraped, the collectors that run only when named, and
// the host's path, which must not change with any of it. The service runs in
// a namespace of the test's own, so that every other one (the machine's too)
// is "another" to it; the include names the test's own named namespaces, so
// that of the machine's others only the unnamed ones are read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "files.h"
#include "netns_support.h"
#include "process_state.h"
#include "service_families.h"

namespace corvane::test {
namespace {

using nlohmann::json;

class NetnsChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"nsenter", "unshare"}) {
      if (!HaveProgram(tool)) GTEST_SKIP() << "needs " << tool << " (util-linux)";
    }
  }
};

std::string NamedInode(const NetNs& ns) {
  return std::to_string(InodeOf("/run/netns/" + ns.Name()));
}

double Count(const Exposition& e, const std::string& name, const Labels& labels = {}) {
  return e.Value(name, labels).value_or(-1);
}

// found = read + every omitted reason, in one answer.
void ExpectCountsAddUp(const Exposition& e) {
  EXPECT_EQ(Count(e, "corvane_netns_found"),
            Count(e, "corvane_netns_read") +
                Count(e, "corvane_netns_omitted", {{"reason", "max"}}) +
                Count(e, "corvane_netns_omitted", {{"reason", "filtered"}}) +
                Count(e, "corvane_netns_omitted", {{"reason", "unreadable"}}));
}

// --- where the path is served ------------------------------------------------

TEST_F(NetnsChecks, ThePathIsServedOnlyWhenOnAndAtItsPath) {
  NetNs hub;
  struct Case {
    const char* what;
    std::string config;
    std::vector<std::string> args;
    std::string path;  // where it is served; "" when it is not
  };
  const std::vector<Case> cases = {
      {"off by default", OurNetnsSection(), {}, ""},
      {"--netns", OurNetnsSection(), {"--netns"}, "/metrics/netns"},
      {"on in the file, at a path of its own",
       OurNetnsSection("  enabled: true\n  path: /pods\n"),
       {},
       "/pods"},
      {"on in the file, --no-netns", OurNetnsSection("  enabled: true\n"), {"--no-netns"}, ""},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    CorvaneOptions o;
    o.extraConfig = cs.config;
    o.args = cs.args;
    CorvaneInstance c(hub, o);
    const HttpResponse unknown = c.Get("/no/such/path");
    ASSERT_EQ(unknown.status, 404u);
    for (const std::string path : {"/metrics/netns", "/pods"}) {
      const HttpResponse r = c.Get(path);
      if (path == cs.path) {
        EXPECT_EQ(r.status, 200u) << path;
        EXPECT_GE(ParseExposition(r.body).Value("corvane_netns_found").value_or(-1), 0) << path;
        continue;
      }
      // As any unknown path.
      EXPECT_EQ(r.status, 404u) << path;
      EXPECT_EQ(r.body, unknown.body) << path;
      EXPECT_EQ(r.Header("Content-Type"), unknown.Header("Content-Type")) << path;
    }
    // The host's path has no namespace in it either way.
    for (const Sample& s : c.Scrape().samples) {
      ASSERT_EQ(s.labels.count("netns_inode"), 0u) << s.name;
      ASSERT_NE(s.name.rfind("corvane_netns_", 0), 0u) << s.name;
    }
  }
}

// --- which namespaces are kept -----------------------------------------------

TEST_F(NetnsChecks, TheSelectionKeepsTheNamesItMatchesAndTheLowestInodes) {
  NetNs hub;
  std::vector<std::unique_ptr<NetNs>> named;
  for (int i = 0; i < 4; ++i) named.push_back(std::make_unique<NetNs>());
  std::vector<std::unique_ptr<UnnamedNetns>> unnamed;
  for (int i = 0; i < 2; ++i) unnamed.push_back(std::make_unique<UnnamedNetns>());
  // The test's names, not the machine's others; the hub is the service's own.
  std::map<std::string, std::string> inodeOfName;
  for (const auto& ns : named) inodeOfName[ns->Name()] = NamedInode(*ns);
  std::set<std::string> ourUnnamed;
  for (const auto& ns : unnamed) ourUnnamed.insert(std::to_string(ns->Inode()));

  struct Case {
    const char* what;
    std::set<size_t> excluded;  // of `named`
    bool unnamed;
    int max;  // -1: two fewer than the filters passed in the scrape before
  };
  const std::vector<Case> cases = {
      {"the included names, unnamed left out", {}, false, 0},
      {"max keeps the lowest inodes", {}, false, 2},
      {"exclude wins over include", {1, 3}, false, 0},
      {"unnamed ones beside the included names", {}, true, 0},
      {"max over named and unnamed ones alike", {}, true, -1},
  };
  double lastPassed = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    std::string exclude;
    std::vector<std::string> candidates;  // ours that the filters keep, by inode
    for (size_t i = 0; i < named.size(); ++i) {
      if (cs.excluded.count(i) != 0) {
        exclude += (exclude.empty() ? "" : "|") + named[i]->Name();
      } else {
        candidates.push_back(inodeOfName[named[i]->Name()]);
      }
    }
    if (cs.unnamed) candidates.insert(candidates.end(), ourUnnamed.begin(), ourUnnamed.end());
    std::sort(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
      return std::stoull(a) < std::stoull(b);
    });
    const int max = cs.max >= 0 ? cs.max : std::max(1, static_cast<int>(lastPassed) - 2);
    CorvaneOptions o;
    o.extraConfig = OurNetnsSection(
        fmt::format("  enabled: true\n  exclude: \"{}\"\n  unnamed: {}\n  max: {}\n", exclude,
                    cs.unnamed ? "true" : "false", max));
    CorvaneInstance c(hub, o);
    const Exposition e = c.Scrape("/metrics/netns");
    ExpectCountsAddUp(e);
    EXPECT_EQ(Count(e, "corvane_netns_omitted", {{"reason", "unreadable"}}), 0);
    const double read = Count(e, "corvane_netns_read");
    const double found = Count(e, "corvane_netns_found");
    // The machine's namespaces that the filters pass (ours among them), before max.
    const double passed = found - Count(e, "corvane_netns_omitted", {{"reason", "filtered"}});
    lastPassed = passed;

    const std::map<std::string, ServedNamespace> served = ByNamespace(e);
    EXPECT_EQ(read, static_cast<double>(served.size()));
    uint64_t cut = 0;  // the highest inode read
    for (const auto& [inode, ns] : served) {
      cut = std::max<uint64_t>(cut, std::stoull(inode));
      // A named one is one of ours that the filters keep.
      const std::string& name = ns.identity.at("netns");
      if (name.empty()) {
        EXPECT_TRUE(cs.unnamed) << inode;
      } else {
        EXPECT_EQ(inodeOfName.count(name), 1u) << name;
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), inode), candidates.end()) << name;
      }
    }
    if (max > 0) {
      EXPECT_EQ(read, std::min<double>(max, passed));
      EXPECT_EQ(Count(e, "corvane_netns_omitted", {{"reason", "max"}}), passed - read);
    } else {
      EXPECT_EQ(read, passed);
    }
    // The kept ones are the lowest inodes: of ours, exactly those up to the
    // highest read.
    for (const std::string& inode : candidates) {
      EXPECT_EQ(served.count(inode), std::stoull(inode) <= cut ? 1u : 0u) << inode;
    }
    if (!cs.unnamed) {
      // Only ours pass: the exact number.
      EXPECT_EQ(passed, static_cast<double>(candidates.size()));
    } else if (max == 0) {
      for (const std::string& inode : ourUnnamed) EXPECT_EQ(served.count(inode), 1u) << inode;
    }
  }
}

// --- the host's path, the same answer ---------------------------------------

// One line of an answer: a comment as it is, or a sample split into its
// series (name and labels, as written) and its value.
struct Line {
  std::string series;
  std::string value;  // empty for a comment
};

std::vector<Line> Lines(const std::string& body) {
  std::vector<Line> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.rfind(' ');
    if (line.empty() || line[0] == '#' || space == std::string::npos) {
      out.push_back({line, ""});
    } else {
      out.push_back({line.substr(0, space), line.substr(space + 1)});
    }
  }
  return out;
}

// How a value of the host's path may differ between two answers read one
// after the other, though nothing changed but the scrapes themselves.
enum class Moves {
  kAsCounter,        // equal, or between the other's readings before and after
  kWithConnections,  // a count of the scrapes' own TCP sockets: within two of those readings
  kAnyWay,           // not compared: the whole machine's gauges, bytes queued on connections
};

Moves HowItMoves(const std::string& series) {
  static const std::set<std::string> kConnections = {
      "node_netstat_Tcp_CurrEstab", "node_sockstat_TCP_inuse",    "node_sockstat_TCP_tw",
      "node_sockstat_sockets_used", "node_tcp_connection_states", "node_tcp_listen_queue_length"};
  // The kernel keeps these for the whole machine, so any process moves them either way.
  static const std::set<std::string> kAnyWay = {
      "node_sockstat_TCP_alloc",       "node_sockstat_TCP_orphan",
      "node_sockstat_TCP_mem",         "node_sockstat_TCP_mem_bytes",
      "node_sockstat_UDP_mem",         "node_sockstat_UDP_mem_bytes",
      "node_softnet_backlog_len",      "node_tcp_receive_queued_bytes",
      "node_tcp_transmit_queued_bytes"};
  const std::string name = series.substr(0, series.find('{'));
  if (kConnections.count(name) != 0) return Moves::kWithConnections;
  if (kAnyWay.count(name) != 0) return Moves::kAnyWay;
  return Moves::kAsCounter;
}

// What "the same answer" means for the host's path of two instances in one
// namespace: `b`, read between `a1` and `a2`, has every line of theirs in
// their order, byte for byte (help, type, names and label sets, and each
// value that did not move between a1 and a2), and each value that moved (the
// counters the scrapes themselves move: loopback bytes, segments) between
// theirs; the gauges of the scrapes' own connections within one connection's
// two ends of theirs; the gauges of the whole machine are not compared.
void ExpectSameAnswer(const std::string& a1, const std::string& b, const std::string& a2) {
  const std::vector<Line> x = Lines(a1), y = Lines(b), z = Lines(a2);
  ASSERT_EQ(x.size(), y.size()) << "first:\n" << a1 << "\nsecond:\n" << b;
  ASSERT_EQ(x.size(), z.size());
  size_t moved = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(x[i].series, y[i].series) << "line " << i;
    ASSERT_EQ(x[i].series, z[i].series) << "line " << i;
    const Moves how = HowItMoves(x[i].series);
    if (x[i].value.empty() || y[i].value.empty()) {  // comments
      EXPECT_EQ(y[i].value, x[i].value) << "line " << i;
      continue;
    }
    if (how == Moves::kAnyWay) {
      ++moved;
      continue;
    }
    if (how == Moves::kAsCounter && x[i].value == z[i].value) {
      EXPECT_EQ(y[i].value, x[i].value) << x[i].series;
      continue;
    }
    ++moved;
    const double slack = how == Moves::kWithConnections ? 2 : 0;
    const double low = std::min(std::stod(x[i].value), std::stod(z[i].value)) - slack;
    const double high = std::max(std::stod(x[i].value), std::stod(z[i].value)) + slack;
    EXPECT_GE(std::stod(y[i].value), low) << x[i].series;
    EXPECT_LE(std::stod(y[i].value), high) << x[i].series;
  }
  // Most of the answer is still compared byte for byte.
  EXPECT_LT(moved * 5, x.size());
}

// Instances `a` and `b` in one namespace: the host path of each, read in turn
// a, b, a, b, is the same answer.
void ExpectSameHostPath(const CorvaneInstance& a, const CorvaneInstance& b) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    const HttpResponse r = (i % 2 == 0 ? a : b).Get("/metrics");
    ASSERT_EQ(r.status, 200u);
    bodies.push_back(r.body);
  }
  ExpectSameAnswer(bodies[0], bodies[1], bodies[2]);
  ExpectSameAnswer(bodies[1], bodies[2], bodies[3]);
}

TEST_F(NetnsChecks, TheHostPathIsTheSameWithTheNamespacesPathOnAndOff) {
  NetNs hub;
  PopulateNamespace(hub);
  NetNs other;  // something for the namespaces' path to read
  other.Ip("link add x0 type veth peer name x1");
  for (const std::string collectors :
       {"", "--collectors=+softnet,+qdisc,+sockets,+ethtool,+link"}) {
    SCOPED_TRACE(collectors);
    CorvaneOptions o;
    o.extraConfig = OurNetnsSection();
    if (!collectors.empty()) o.args.push_back(collectors);
    CorvaneInstance off(hub, o);
    o.args.push_back("--netns");
    o.port = 9123;
    CorvaneInstance on(hub, o);
    ASSERT_EQ(on.Get("/metrics/netns").status, 200u);
    ASSERT_EQ(off.Get("/metrics/netns").status, 404u);
    ExpectSameHostPath(off, on);
  }
}

// --- without the rights ------------------------------------------------------

// Whether process `pid` has capability `cap` in its effective set.
bool HasCapability(pid_t pid, int cap) {
  std::istringstream in(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
  }
  return false;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(NetnsChecks, WithoutTheRightsEveryNamespaceIsUnreadableAndTheHostPathIsUnchanged) {
  if (!HaveProgram("setpriv")) GTEST_SKIP() << "needs setpriv (util-linux)";
  NetNs hub;
  PopulateNamespace(hub);
  NetNs named;
  UnnamedNetns unnamed;  // its process has rights the service lacks: it is not even found
  CorvaneOptions o;
  o.args = {"--netns"};
  o.port = 9123;
  CorvaneInstance privileged(hub, o);
  o.port = 9122;
  o.wrapper = {"setpriv", "--inh-caps=-all", "--bounding-set=-sys_admin,-sys_ptrace"};
  CorvaneInstance c(hub, o);
  constexpr int kCapSysPtrace = 19, kCapSysAdmin = 21;
  ASSERT_FALSE(HasCapability(c.Process().Pid(), kCapSysAdmin));
  ASSERT_FALSE(HasCapability(c.Process().Pid(), kCapSysPtrace));
  ASSERT_TRUE(HasCapability(privileged.Process().Pid(), kCapSysAdmin));

  for (int scrape = 0; scrape < 3; ++scrape) {
    const Exposition e = c.Scrape("/metrics/netns");
    EXPECT_EQ(Count(e, "corvane_netns_read"), 0);
    EXPECT_GE(Count(e, "corvane_netns_found"), 1);
    EXPECT_EQ(Count(e, "corvane_netns_omitted", {{"reason", "unreadable"}}),
              Count(e, "corvane_netns_found"));
    ExpectCountsAddUp(e);
    EXPECT_EQ(ByNamespace(e).size(), 0u);
  }
  // Logged once, not at every scrape.
  const std::string log = c.Log();
  EXPECT_EQ(Occurrences(log, fmt::format("Cannot enter the network namespace \"{}\" (inode {}): "
                                         "setns: operation not permitted; it is counted as "
                                         "unreadable",
                                         named.Name(), NamedInode(named))),
            1u)
      << log;
  EXPECT_EQ(Occurrences(log, "Cannot look at the network namespace of "), 1u) << log;
  EXPECT_EQ(Occurrences(privileged.Log(), "Cannot enter the network namespace"), 0u);

  ExpectSameHostPath(privileged, c);
}

// --- namespaces that come and go ---------------------------------------------

TEST_F(NetnsChecks, NamespacesComingAndGoingNeverFailAScrapeNorKeepAThreadAway) {
  NetNs hub;
  CorvaneOptions o;
  o.extraConfig = OurNetnsSection();
  o.args = {"--netns"};
  CorvaneInstance c(hub, o);
  const ino_t home = InodeOf("/run/netns/" + hub.Name());
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int round = 0; round < 12; ++round) {
      std::vector<std::unique_ptr<NetNs>> named;
      std::vector<std::unique_ptr<UnnamedNetns>> unnamed;
      for (int i = 0; i < 3; ++i) {
        named.push_back(std::make_unique<NetNs>());
        unnamed.push_back(std::make_unique<UnnamedNetns>());
      }
      named[0]->Ip("link add v0 type veth peer name v1");
      // The last ones go first, while the first are still there.
      named.pop_back();
      unnamed.pop_back();
    }
    done = true;
  });
  int scrapes = 0;
  while (!done || scrapes < 5) {
    const HttpResponse r = c.Get("/metrics/netns");
    ++scrapes;
    ASSERT_EQ(r.status, 200u) << r.body;
    const Exposition e = ParseExposition(r.body);
    EXPECT_EQ(e.errors, std::vector<std::string>{});
    EXPECT_EQ(DuplicateSeries(e), std::vector<std::string>{});
    ExpectCountsAddUp(e);
    for (const auto& [inode, ns] : ByNamespace(e)) {
      EXPECT_EQ(ns.mixed, std::vector<std::string>{}) << inode;
      EXPECT_EQ(ns.identity.at("netns_inode"), inode);
    }
    EXPECT_EQ(ThreadsAway(c.Process().Pid(), home), std::vector<std::string>{});
  }
  churn.join();
  EXPECT_GE(scrapes, 5);
  // Vanishing is not a failure to enter.
  EXPECT_EQ(Occurrences(c.Log(), "Cannot enter the network namespace"), 0u) << c.Log();
}

// --- the collectors that run only when named ---------------------------------

TEST_F(NetnsChecks, TheNamedCollectorsServeEachNamespaceAndSoftnetStaysHome) {
  NetNs hub;
  NetNs named;
  hub.Ip("link add h0 type veth peer name eth0 netns " + named.Name());
  hub.Ip("addr add 10.79.0.1/24 dev h0");
  hub.Ip("link set h0 up");
  named.Ip("addr add 10.79.0.2/24 dev eth0");
  named.Ip("link set eth0 up");
  named.Sh("tc qdisc add dev eth0 root handle 1: tbf rate 1mbit burst 8k limit 8k");
  named.Sh("bash -c 'for i in 1 2 3 4 5; do echo hi >/dev/udp/10.79.0.1/9; done'");
  const int listener = named.Socket(AF_INET, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(7411);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 17), 0);
  UnnamedNetns unnamed;

  CorvaneOptions o;
  o.extraConfig = OurNetnsSection();
  o.args = {"--netns", "--collectors=+softnet,+qdisc,+sockets,+ethtool,+link"};
  CorvaneInstance c(hub, o);
  const json qdiscsBefore = json::parse(named.Sh("tc -s -j qdisc show dev eth0"));
  const Exposition e = c.Scrape("/metrics/netns");
  const json qdiscsAfter = json::parse(named.Sh("tc -s -j qdisc show dev eth0"));
  const std::map<std::string, ServedNamespace> served = ByNamespace(e);
  ASSERT_EQ(served.count(NamedInode(named)), 1u);
  ASSERT_EQ(served.count(std::to_string(unnamed.Inode())), 1u);
  const Exposition& n = served.at(NamedInode(named)).samples;
  const Exposition& u = served.at(std::to_string(unnamed.Inode())).samples;

  // softnet is the machine's: on the host path only.
  for (const Sample& s : e.samples) EXPECT_NE(s.name.rfind("node_softnet_", 0), 0u) << s.name;
  EXPECT_EQ(c.Scrape().type.count("node_softnet_processed_total"), 1u);
  EXPECT_EQ(Count(e, "corvane_netns_collector_failures", {{"collector", "softnet"}}), -1);

  // The discipline as tc sees it inside.
  ASSERT_EQ(qdiscsAfter.size(), 1u);
  EXPECT_EQ(qdiscsAfter[0].value("kind", ""), "tbf");
  const auto packets =
      n.Value("node_qdisc_packets_total",
              {{"device", "eth0"}, {"kind", "tbf"}, {"handle", "1:"}, {"parent", "root"}});
  ASSERT_TRUE(packets.has_value());
  EXPECT_GE(*packets, qdiscsBefore[0].value("packets", 0.0));
  EXPECT_LE(*packets, qdiscsAfter[0].value("packets", 0.0));
  EXPECT_GE(*packets, 5);

  // The link kind and the driver, as ip and the driver say inside; the veth's
  // peer is the hub's end.
  EXPECT_EQ(
      n.Value("node_network_link_info", {{"device", "eth0"}, {"kind", "veth"}, {"master", ""}}), 1);
  EXPECT_EQ(n.Value("node_ethtool_peer_ifindex", {{"device", "eth0"}}),
            std::stod(hub.Sh("cat /sys/class/net/h0/ifindex")));
  std::set<std::string> drivers;
  for (const Sample& s : n.Family("node_ethtool_info")) drivers.insert(s.labels.at("driver"));
  EXPECT_EQ(drivers, std::set<std::string>{"veth"});

  // The sockets of each namespace, not the hub's: the listener and its
  // backlog in the named one, nothing listening in the unnamed one.
  EXPECT_EQ(n.Value("node_tcp_listen_queue_limit", {{"address", "127.0.0.1"}, {"port", "7411"}}),
            17);
  EXPECT_EQ(n.Family("node_tcp_listen_queue_limit").size(), 1u);
  EXPECT_EQ(n.Family("node_tcp_connection_states").size(), 11u);
  EXPECT_EQ(u.Family("node_tcp_connection_states").size(), 11u);
  EXPECT_EQ(u.Family("node_tcp_listen_queue_limit").size(), 0u);
  EXPECT_EQ(n.Value("node_tcp_connection_states", {{"state", "listen"}}), 1);
  EXPECT_EQ(u.Value("node_tcp_connection_states", {{"state", "listen"}}), 0);
  // The test's namespaces never fail a collector; the machine's others might.
  for (const Sample& f : e.Family("corvane_netns_collector_failures")) {
    EXPECT_LE(f.value, Count(e, "corvane_netns_found") - 2) << f.labels.at("collector");
  }
  close(listener);
}

}  // namespace
}  // namespace corvane::test
