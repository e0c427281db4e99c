// The netstat, sockstat and connection-tracking metrics of the real binary,
// scraped inside a network namespace of the test's own and compared with that
// namespace's /proc files, read with independent parsing around the scrape.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "kernel_tables.h"
#include "process_state.h"

namespace corvane::test {
namespace {

// The namespace's netstat, snmp and snmp6, merged: snmp over netstat, snmp6 over both.
Table ReadNetStat(const NetNs& ns) {
  int status = 0;
  const std::string snmp6 = ns.Sh("cat /proc/net/snmp6", &status);
  return NetStatTable(ns.Sh("cat /proc/net/netstat"), ns.Sh("cat /proc/net/snmp"), snmp6);
}

// The namespace's sockstat and sockstat6 as metric suffixes: "TCP_inuse",
// "TCP_mem", "sockets_used" (IPv4 only).
Table ReadSockStat(const NetNs& ns) {
  int status = 0;
  const std::string sockstat = ns.Sh("cat /proc/net/sockstat", &status);
  const std::string sockstat6 = ns.Sh("cat /proc/net/sockstat6", &status);
  return SockStatTable(sockstat, sockstat6);
}

// The samples of the scrape whose names begin with `prefix`, without it.
Table Scraped(const Exposition& e, const std::string& prefix) {
  Table out;
  for (const Sample& s : e.samples) {
    if (s.name.rfind(prefix, 0) == 0) out[s.name.substr(prefix.size())] = s.value;
  }
  return out;
}

// A socket made inside the namespace (a socket belongs to the namespace of the
// thread that creates it), bound to the loopback address, port chosen by the kernel.
int BoundSocketIn(const NetNs& ns, int family, int type) {
  int fd = -1;
  std::thread t([&] {
    const int nsfd = open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) fd = socket(family, type | SOCK_CLOEXEC, 0);
    close(nsfd);
  });
  t.join();
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0 && type == SOCK_STREAM) rc = listen(fd, 4);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class ProcfsKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }
  // Keeps `fd` open until the test ends.
  void Hold(int fd) {
    ASSERT_GE(fd, 0) << "socket in the namespace";
    fds_.push_back(fd);
  }

  std::vector<int> fds_;
};

TEST_F(ProcfsKernelTest, NetstatIsWhatThePatternSelectsFromTheFiles) {
  NetNs ns;
  CorvaneInstance c(ns);
  const Table before = ReadNetStat(ns);
  const Exposition e = c.Scrape();
  const Table after = ReadNetStat(ns);

  std::set<std::string> want;
  for (const auto& [name, v] : after) {
    if (std::regex_search(name, DefaultNetstatFields())) want.insert(name);
  }
  const Table got = Scraped(e, "node_netstat_");
  std::set<std::string> gotNames;
  for (const auto& [name, v] : got) gotNames.insert(name);
  EXPECT_EQ(gotNames, want);
  EXPECT_TRUE(want.count("Tcp_InSegs") && want.count("Ip_Forwarding") && want.count("Udp_NoPorts"));
  EXPECT_FALSE(gotNames.count("Ip_InHdrErrors"));

  for (const auto& [name, v] : got) {
    EXPECT_EQ(e.type.at("node_netstat_" + name), "untyped") << name;
    const std::string proto = name.substr(0, name.find('_'));
    EXPECT_EQ(e.help.at("node_netstat_" + name),
              "Statistic " + proto + name.substr(proto.size() + 1) + ".");
    if (!before.count(name) || !after.count(name)) continue;
    // The scrape's own connection moves the TCP and IP counters while it runs:
    // counters lie between the reads before and after; the number of
    // established connections may include both ends of the scrape's own one.
    const double lo = std::min(before.at(name), after.at(name));
    const double hi = std::max(before.at(name), after.at(name)) + 2 * (name == "Tcp_CurrEstab");
    EXPECT_GE(v, lo) << name;
    EXPECT_LE(v, hi) << name;
  }
  EXPECT_EQ(got.at("Ip_Forwarding"), after.at("Ip_Forwarding"));
}

// netstat.fields replaces the fixed pattern: exactly the fields it names,
// also those the fixed pattern leaves out; the option wins over the file.
TEST_F(ProcfsKernelTest, NetstatFieldsReplaceTheFixedPattern) {
  NetNs ns;
  CorvaneOptions o;
  o.extraConfig = "netstat:\n  fields: \"Tcp_.*\"\n";
  o.args = {"--netstat.fields=Ip_InDiscards|TcpExt_TCPBacklogDrop|Udp_MemErrors|Ip6_.*"};
  CorvaneInstance c(ns, o);
  const Table files = ReadNetStat(ns);
  std::set<std::string> want;
  for (const auto& [name, v] : files) {
    if (std::regex_match(name,
                         std::regex("Ip_InDiscards|TcpExt_TCPBacklogDrop|Udp_MemErrors|Ip6_.*"))) {
      want.insert(name);
    }
  }
  ASSERT_TRUE(want.count("Ip_InDiscards") && want.count("Udp_MemErrors"));
  const Table got = Scraped(c.Scrape(), "node_netstat_");
  std::set<std::string> gotNames;
  for (const auto& [name, v] : got) gotNames.insert(name);
  EXPECT_EQ(gotNames, want);
}

TEST_F(ProcfsKernelTest, SockstatMatchesTheFiles) {
  NetNs ns;
  CorvaneInstance c(ns);
  for (int i = 0; i < 3; ++i) Hold(BoundSocketIn(ns, AF_INET, SOCK_DGRAM));
  for (int i = 0; i < 2; ++i) Hold(BoundSocketIn(ns, AF_INET, SOCK_STREAM));
  const bool v6 =
      ns.Sh("cat /proc/sys/net/ipv6/conf/lo/disable_ipv6 2>/dev/null || echo 1") == "0\n";
  if (v6) Hold(BoundSocketIn(ns, AF_INET6, SOCK_DGRAM));

  const Table before = ReadSockStat(ns);
  const Exposition e = c.Scrape();
  const Table after = ReadSockStat(ns);
  const Table got = Scraped(e, "node_sockstat_");

  EXPECT_EQ(got.at("UDP_inuse"), 3);  // only the test's own UDP sockets live here
  if (v6) {
    EXPECT_EQ(got.at("UDP6_inuse"), 1);
  }
  const long pageSize = sysconf(_SC_PAGESIZE);
  for (const auto& [name, v] : after) {
    ASSERT_TRUE(got.count(name)) << "missing node_sockstat_" << name;
    EXPECT_EQ(e.type.at("node_sockstat_" + name), "gauge");
  }
  for (const auto& [name, v] : got) {
    if (name.ends_with("_mem_bytes")) {
      // The same scrape's page count times the page size.
      const std::string mem = name.substr(0, name.size() - 6);
      EXPECT_EQ(v, got.at(mem) * static_cast<double>(pageSize)) << name;
      continue;
    }
    ASSERT_TRUE(after.count(name)) << "unexpected node_sockstat_" << name;
    if (name == "sockets_used" || name == "TCP_alloc" || name == "TCP_orphan" ||
        name.ends_with("_mem")) {
      // Host-wide counts: every process of the machine moves them, not only
      // this namespace, so they are only held to the neighbourhood of the reads.
      EXPECT_GE(v, std::min(before.at(name), after.at(name)) - 256) << name;
      EXPECT_LE(v, std::max(before.at(name), after.at(name)) + 256) << name;
    } else if (name.starts_with("TCP_")) {
      // The scrape's own connection (two sockets: client and server) comes and
      // goes while the files are read.
      EXPECT_GE(v, std::min(before.at(name), after.at(name)) - 2) << name;
      EXPECT_LE(v, std::max(before.at(name), after.at(name)) + 2) << name;
    } else {
      EXPECT_EQ(v, after.at(name)) << name;
    }
  }
  EXPECT_EQ(e.help.at("node_sockstat_sockets_used"), "Number of IPv4 sockets in use.");
  EXPECT_EQ(e.help.at("node_sockstat_UDP_inuse"), "Number of UDP sockets in state inuse.");
}

TEST_F(ProcfsKernelTest, ConntrackMatchesTheFiles) {
  NetNs ns;
  int status = 0;
  ns.Sh("test -r /proc/sys/net/netfilter/nf_conntrack_count", &status);
  if (status != 0) {
    GTEST_SKIP() << "connection tracking is not loaded (modprobe nf_conntrack to run this test)";
  }
  CorvaneInstance c(ns);
  auto readAll = [&] {
    Table t;
    t["entries"] = std::stod(ns.Sh("cat /proc/sys/net/netfilter/nf_conntrack_count"));
    t["entries_limit"] = std::stod(ns.Sh("cat /proc/sys/net/netfilter/nf_conntrack_max"));
    std::istringstream in(ns.Sh("cat /proc/net/stat/nf_conntrack"));
    std::string line;
    std::getline(in, line);  // header
    const std::vector<std::pair<std::string, size_t>> cols = {
        {"stat_found", 2},       {"stat_invalid", 4},        {"stat_ignore", 5},
        {"stat_insert", 8},      {"stat_insert_failed", 9},  {"stat_drop", 10},
        {"stat_early_drop", 11}, {"stat_search_restart", 16}};
    for (const auto& [n, col] : cols) t["nf_conntrack_" + n] = 0;
    while (std::getline(in, line)) {
      const auto w = Words(line);
      for (const auto& [n, col] : cols) {
        if (col < w.size()) t["nf_conntrack_" + n] += std::stoull(w[col], nullptr, 16);
      }
    }
    t["nf_conntrack_entries"] = t["entries"];
    t["nf_conntrack_entries_limit"] = t["entries_limit"];
    t.erase("entries");
    t.erase("entries_limit");
    return t;
  };
  const Table before = readAll();
  const Exposition e = c.Scrape();
  const Table after = readAll();
  const Table got = Scraped(e, "node_nf_conntrack_");
  EXPECT_EQ(got.size(), 10u);
  for (const auto& [name, v] : after) {
    const std::string full = name.substr(std::string("nf_conntrack_").size());
    ASSERT_TRUE(got.count(full)) << "missing node_" << name;
    EXPECT_EQ(e.type.at("node_" + name), "gauge");
    // Connection tracking may see the scrape's own packets: between the reads.
    EXPECT_GE(got.at(full), std::min(before.at(name), after.at(name))) << name;
    EXPECT_LE(got.at(full), std::max(before.at(name), after.at(name))) << name;
  }
  EXPECT_EQ(got.at("entries_limit"), after.at("nf_conntrack_entries_limit"));
  EXPECT_EQ(c.Process().Stderr().find("conntrack"), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
