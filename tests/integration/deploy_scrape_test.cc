// The operator material against a live scrape: every metric that the Grafana
// dashboard and the alerting rules query is served by the real binary, run in a
// network namespace with a veth pair, an address and IPv4 neighbours.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane.h"

namespace corvane::testing {
namespace {

std::string SourceText(const std::string& relative) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << relative;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Metric names in the dashboard's queries (panels and variables) and in the rules'
// expressions, with where each was found.
std::map<std::string, std::string> QueriedMetrics() {
  static const std::regex kName("node_[A-Za-z0-9_]+");
  std::map<std::string, std::string> names;
  auto collect = [&](const std::string& text, const std::string& where) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kName);
         it != std::sregex_iterator(); ++it) {
      names.emplace(it->str(), where);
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
  return names;
}

TEST(DeployScrape, DashboardAndRulesQueryOnlyServedMetrics) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
  NetNs ns;
  ns.Ip("link add veth0 type veth peer name veth1");
  ns.Ip("addr add 10.77.0.1/24 dev veth0");
  ns.Ip("link set veth0 up");
  ns.Ip("link set veth1 up");
  ns.Ip("neigh add 10.77.0.2 lladdr 02:00:00:00:77:02 dev veth0 nud permanent");
  ns.Ip("neigh add 10.77.0.3 lladdr 02:00:00:00:77:03 dev veth0 nud stale");

  CorvaneInstance c(ns);
  const std::set<std::string> served = c.Scrape().FamilyNames();
  ASSERT_FALSE(served.empty());

  // Connection tracking is served only where the kernel module is loaded.
  int status = 0;
  ns.Sh("test -e /proc/sys/net/netfilter/nf_conntrack_count", &status);
  const bool conntrack = status == 0;

  const auto queried = QueriedMetrics();
  ASSERT_FALSE(queried.empty());
  for (const auto& [name, where] : queried) {
    if (!conntrack && name.rfind("node_nf_conntrack_", 0) == 0) continue;
    EXPECT_TRUE(served.count(name)) << name << " (" << where << ") is not served";
  }
  if (!conntrack) {
    std::cout << "note: nf_conntrack is not loaded; its families were not compared\n";
  }
}

}  // namespace
}  // namespace corvane::testing
