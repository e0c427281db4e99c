// The operator material against a live scrape of the real binary, run in a
// network namespace with a veth pair, an address and IPv4 neighbours: every metric
// that the Grafana dashboard and the alerting rules query is served, and the
// metric reference in docs/metrics.md names exactly the families served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane.h"
#include "process_state.h"
#include "util/unique_fd.h"

namespace corvane::test {
namespace {

std::string SourceText(const std::string& relative) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << relative;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Metric names in the dashboard's queries (panels and variables) and in the rules'
// expressions, with where each was found. A `__name__` matcher takes families by a
// pattern of their name (the driver statistics: their names are the drivers'); what
// it matches depends on the host, so its fixed start is kept, in `patterns`.
struct Queried {
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> patterns;
};

Queried QueriedMetrics() {
  static const std::regex kName("node_[A-Za-z0-9_]+");
  static const std::regex kNameMatcher(R"re(__name__=~"([a-z0-9_]*)[^"]*")re");
  Queried queried;
  auto collect = [&](const std::string& text, const std::string& where) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kNameMatcher);
         it != std::sregex_iterator(); ++it) {
      queried.patterns.emplace((*it)[1].str(), where);
    }
    const std::string rest = std::regex_replace(text, kNameMatcher, "");
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), kName);
         it != std::sregex_iterator(); ++it) {
      queried.names.emplace(it->str(), where);
    }
  };
  const auto dashboard = nlohmann::json::parse(SourceText("deploy/grafana/corvane-dashboard.json"));
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      collect(target.value("expr", ""), "dashboard panel " + panel.value("title", ""));
    }
  }
  for (const auto& var : dashboard["templating"]["list"]) {
    collect(var.value("definition", ""), "dashboard variable " + var.value("name", ""));
  }
  // In the rules file, metric names occur only in the expressions.
  collect(SourceText("deploy/prometheus/corvane-rules.yml"), "alerting rules");
  return queried;
}

// Every family named in code spans of the metric reference (or of the part of
// it from the heading `from` on to the next one), the service's own included.
std::set<std::string> DocumentedMetrics(const std::string& from = "") {
  static const std::regex kCode("`((?:node|corvane)_[A-Za-z0-9_]+)`");
  std::string doc = SourceText("docs/metrics.md");
  if (!from.empty()) {
    const size_t start = doc.find("\n## " + from);
    EXPECT_NE(start, std::string::npos) << from;
    doc = start == std::string::npos ? "" : doc.substr(start + 1);
    doc = doc.substr(0, doc.find("\n## "));
  }
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), kCode); it != std::sregex_iterator();
       ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

bool IsConntrack(const std::string& name) { return name.rfind("node_nf_conntrack_", 0) == 0; }

// No bond can be made in these scrapes (many kernels, this one too, have no
// bonding driver), and no virtual device's driver sets a standard statistic.
bool NeverServedHere(const std::string& name) {
  return name.rfind("node_bonding_", 0) == 0 || name.rfind("node_ethtool_std_", 0) == 0;
}

bool IsUdpLite(const std::string& name) {
  return name.find("UdpLite") != std::string::npos || name.find("UDPLITE") != std::string::npos;
}

class DeployScrape : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
    ns_ = std::make_unique<NetNs>();
    ns_->Ip("link add veth0 type veth peer name veth1");
    ns_->Ip("addr add 10.77.0.1/24 dev veth0");
    ns_->Ip("link set veth0 up");
    ns_->Ip("link set veth1 up");
    ns_->Ip("neigh add 10.77.0.2 lladdr 02:00:00:00:77:02 dev veth0 nud permanent");
    ns_->Ip("neigh add 10.77.0.3 lladdr 02:00:00:00:77:03 dev veth0 nud stale");
    // A bridge with a port, for the port state.
    ns_->Ip("link add br0 type bridge");
    ns_->Ip("link add vp0 type veth peer name vp1");
    ns_->Ip("link set vp0 master br0");
    for (const char* d : {"br0", "vp0", "vp1"}) ns_->Ip(std::string("link set ") + d + " up");
    // Connection tracking is served only where the kernel module is loaded.
    int status = 0;
    ns_->Sh("test -e /proc/sys/net/netfilter/nf_conntrack_count", &status);
    conntrack_ = status == 0;
    if (!conntrack_)
      std::cout << "note: nf_conntrack is not loaded; its families are not compared\n";
    // Kernels without UDP-Lite (recent ones dropped it) list no such lines.
    ns_->Sh("grep -q '^UDPLITE:' /proc/net/sockstat", &status);
    udpLite_ = status == 0;
    if (!udpLite_) std::cout << "note: the kernel has no UDP-Lite; its families are not compared\n";

    // Every collector, those that run only when named too: the reference,
    // the dashboard and the rules cover them all. A bound UDP socket gives the
    // per-port UDP families (the service's own listener gives the TCP ones).
    udp_.Reset(ns_->Socket(AF_INET, SOCK_DGRAM));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udp_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    CorvaneOptions o;
    o.args = {"--collectors=+softnet,+qdisc,+sockets,+ethtool,+link"};
    CorvaneInstance c(*ns_, o);
    served_ = c.Scrape().FamilyNames();
    ASSERT_FALSE(served_.empty()) << "the scrape serves no family";
  }

  std::unique_ptr<NetNs> ns_;
  util::UniqueFd udp_;
  bool conntrack_ = false;
  bool udpLite_ = false;
  std::set<std::string> served_;
};

TEST_F(DeployScrape, DashboardAndRulesQueryOnlyServedMetrics) {
  const Queried queried = QueriedMetrics();
  ASSERT_FALSE(queried.names.empty());
  for (const auto& [name, where] : queried.names) {
    if (!conntrack_ && IsConntrack(name)) continue;
    if (NeverServedHere(name)) continue;
    EXPECT_TRUE(served_.count(name)) << name << " (" << where << ") is not served";
  }
  // A name pattern starts as families served here do: the driver statistics of the
  // veths, whose drop counters are per queue and left out by default.
  for (const auto& pattern : queried.patterns) {
    const std::string& fixed = pattern.first;
    EXPECT_TRUE(std::any_of(served_.begin(), served_.end(),
                            [&](const std::string& s) { return s.rfind(fixed, 0) == 0; }))
        << "no family served starts with " << fixed << " (" << pattern.second << ")";
  }
}

TEST_F(DeployScrape, MetricReferenceNamesExactlyTheServedFamilies) {
  const std::set<std::string> documented = DocumentedMetrics();
  ASSERT_FALSE(documented.empty());
  for (const std::string& name : served_) {
    EXPECT_TRUE(documented.count(name)) << name << " is served but not in docs/metrics.md";
  }
  // The self metrics are off in these scrapes, and the namespaces' own
  // families belong to their path.
  std::set<std::string> selfMetrics = DocumentedMetrics("The service's own metrics");
  ASSERT_FALSE(selfMetrics.empty());
  const std::set<std::string> netnsPath = DocumentedMetrics("Network namespaces");
  ASSERT_FALSE(netnsPath.empty());
  selfMetrics.insert(netnsPath.begin(), netnsPath.end());
  for (const std::string& name : documented) {
    if (!conntrack_ && IsConntrack(name)) continue;
    if (!udpLite_ && IsUdpLite(name)) continue;
    if (NeverServedHere(name)) continue;
    if (selfMetrics.count(name) != 0) continue;
    EXPECT_TRUE(served_.count(name)) << name << " is in docs/metrics.md but not served here";
  }
}

}  // namespace
}  // namespace corvane::test
