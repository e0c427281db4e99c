// The queueing discipline metrics of the real binary, scraped inside a network
// namespace of the test's own whose disciplines tc set up (htb with classes
// and pfifo leaves, tbf at a rate that drops, ingress and clsact, mq on a veth
// of four transmit queues, the veth default), with traffic through them, and
// compared with `tc -s -j qdisc show` read before and after the scrape.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane.h"
#include "process_state.h"

namespace corvane::test {
namespace {

using nlohmann::json;

// The service's options with these arguments.
CorvaneOptions WithArgs(std::vector<std::string> args) {
  CorvaneOptions o;
  o.args = std::move(args);
  return o;
}

// device, kind, handle, parent: the labels of one discipline.
using Key = std::tuple<std::string, std::string, std::string, std::string>;
using Values = std::map<std::string, double>;  // family suffix -> value

// tc's JSON name of each family.
const std::vector<std::pair<std::string, std::string>> kFamilies = {
    {"bytes_total", "bytes"},           {"packets_total", "packets"},
    {"drops_total", "drops"},           {"requeues_total", "requeues"},
    {"overlimits_total", "overlimits"}, {"current_queue_length", "qlen"},
    {"backlog_bytes", "backlog"},
};

// Every discipline `tc -s -j qdisc show` lists in the namespace.
std::map<Key, Values> TcShow(const NetNs& ns) {
  const json list = json::parse(ns.Sh("tc -s -j qdisc show"));
  std::map<Key, Values> out;
  for (const json& q : list) {
    const std::string parent = q.value("root", false) ? "root" : q.value("parent", "none");
    Values& v = out[{q.at("dev"), q.at("kind"), q.at("handle"), parent}];
    for (const auto& [family, field] : kFamilies) v[family] = q.at(field).get<double>();
  }
  return out;
}

std::map<Key, Values> Scraped(const Exposition& e) {
  std::map<Key, Values> out;
  for (const auto& [family, field] : kFamilies) {
    const std::string name = "node_qdisc_" + family;
    EXPECT_EQ(e.type.at(name), family.ends_with("_total") ? "counter" : "gauge") << name;
    for (const Sample& s : e.Family(name)) {
      EXPECT_EQ(s.labels.size(), 4u) << name;
      out[{s.labels.at("device"), s.labels.at("kind"), s.labels.at("handle"),
           s.labels.at("parent")}][family] = s.value;
    }
  }
  return out;
}

std::string Describe(const Key& k) {
  return std::get<0>(k) + " " + std::get<1>(k) + " " + std::get<2>(k) + " parent " + std::get<3>(k);
}

class QdiscKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace of its own";
    if (!HaveProgram("tc")) GTEST_SKIP() << "tc is not installed";
    // Each device sends to an address behind it whose neighbour is fixed, so
    // that packets leave through its disciplines and the peer drops them; no
    // IPv6, whose neighbour discovery would add packets of its own.
    ns_.Sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    ns_.Ip("link set lo up");
    ns_.Ip("link add h0 type veth peer name h1");
    ns_.Ip("link add t0 type veth peer name t1");
    ns_.Ip("link add m0 numtxqueues 4 type veth peer name m1");
    for (const char* d : {"h0", "h1", "t0", "t1", "m0", "m1"})
      ns_.Ip(std::string("link set up ") + d);
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"h0", "10.201.0"}, {"t0", "10.202.0"}, {"m0", "10.203.0"}, {"h1", "10.204.0"}};
    for (const auto& [dev, net] : routes) {
      ns_.Ip("addr add " + net + ".1/24 dev " + dev);
      ns_.Ip("neigh add " + net + ".9 lladdr 02:00:00:00:00:09 dev " + dev + " nud permanent");
    }
    ns_.Sh(
        "tc qdisc add dev h0 root handle 1: htb default 20 2>/dev/null && "
        "tc class add dev h0 parent 1: classid 1:1 htb rate 100mbit 2>/dev/null && "
        "tc class add dev h0 parent 1:1 classid 1:10 htb rate 50mbit ceil 100mbit 2>/dev/null && "
        "tc class add dev h0 parent 1:1 classid 1:20 htb rate 50mbit ceil 100mbit 2>/dev/null && "
        "tc qdisc add dev h0 parent 1:10 handle 10: pfifo limit 100 && "
        "tc qdisc add dev h0 parent 1:20 handle 20: pfifo limit 100 && "
        "tc filter add dev h0 parent 1: protocol ip prio 1 u32 match ip dport 10 0xffff "
        "flowid 1:10 && "
        // Counted only when a filter sees the packets.
        "tc qdisc add dev h0 ingress && "
        "tc filter add dev h0 parent ffff: protocol ip prio 1 u32 match u32 0 0 flowid ffff:1 && "
        // 1,000 bytes a second with room for two packets: a burst drops.
        "tc qdisc add dev t0 root handle 5: tbf rate 8kbit burst 1600 limit 3000 && "
        "tc qdisc add dev t1 clsact && "
        "tc qdisc add dev m0 root handle 1: mq");
    ns_.Sh(
        "bash -c 'for i in $(seq 50); do echo -n 0123456789abcdef > /dev/udp/10.201.0.9/10; "
        "echo -n xy > /dev/udp/10.201.0.9/20; done; "
        "for i in $(seq 40); do head -c 900 /dev/zero > /dev/udp/10.202.0.9/7; done; "
        "for i in $(seq 40); do echo -n $i > /dev/udp/10.203.0.9/$((1000 + i)); done; "
        "for i in $(seq 10); do echo -n abc > /dev/udp/10.204.0.9/30; done'");
  }

  NetNs ns_;
};

TEST_F(QdiscKernelTest, EveryDisciplineAsTcShowsIt) {
  CorvaneInstance c(ns_, WithArgs({"--collectors=+qdisc"}));
  const std::map<Key, Values> before = TcShow(ns_);
  const Exposition e = c.Scrape();
  const std::map<Key, Values> after = TcShow(ns_);
  const std::map<Key, Values> got = Scraped(e);

  std::set<Key> keys, gotKeys;
  for (const auto& [k, v] : after) keys.insert(k);
  for (const auto& [k, v] : got) gotKeys.insert(k);
  ASSERT_EQ(gotKeys, keys);
  for (const auto& [key, values] : got) {
    ASSERT_EQ(values.size(), kFamilies.size()) << Describe(key);
    for (const auto& [family, value] : values) {
      // The tbf drains its backlog while the three reads run: each value lies
      // between the two of tc, as counters grow and the backlog only shrinks.
      const double a = before.at(key).at(family), b = after.at(key).at(family);
      EXPECT_GE(value, std::min(a, b)) << Describe(key) << " " << family;
      EXPECT_LE(value, std::max(a, b)) << Describe(key) << " " << family;
    }
  }

  // What the set-up made happen, so that the comparison above is not of zeros.
  const auto at = [&](const Key& k, const std::string& family) { return got.at(k).at(family); };
  EXPECT_EQ(at({"h0", "pfifo", "10:", "1:10"}, "packets_total"), 50);
  EXPECT_EQ(at({"h0", "pfifo", "20:", "1:20"}, "packets_total"), 50);
  EXPECT_EQ(at({"h0", "htb", "1:", "root"}, "packets_total"), 100);
  EXPECT_EQ(at({"h0", "ingress", "ffff:", "ffff:fff1"}, "packets_total"), 10);
  EXPECT_GT(at({"t0", "tbf", "5:", "root"}, "drops_total"), 0);
  EXPECT_GT(at({"t0", "tbf", "5:", "root"}, "overlimits_total"), 0);
  EXPECT_EQ(got.count({"t1", "clsact", "ffff:", "ffff:fff1"}), 1u);
  EXPECT_EQ(got.count({"m1", "noqueue", "0:", "root"}), 1u);  // the veth default
  double mqChildren = 0, childPackets = 0;
  for (const auto& [key, values] : got) {
    if (std::get<0>(key) != "m0" || std::get<3>(key) == "root") continue;
    ++mqChildren;
    childPackets += values.at("packets_total");
  }
  EXPECT_EQ(mqChildren, 4);  // one per transmit queue, each its own series
  EXPECT_EQ(childPackets, at({"m0", "mq", "1:", "root"}, "packets_total"));
}

TEST_F(QdiscKernelTest, TheDeviceFilterApplies) {
  CorvaneInstance c(ns_, WithArgs({"--collectors=+qdisc", "--devices.exclude=t.*|lo"}));
  const Exposition e = c.Scrape();
  std::set<std::string> devices;
  for (const Sample& s : e.Family("node_qdisc_bytes_total")) devices.insert(s.labels.at("device"));
  EXPECT_EQ(devices, (std::set<std::string>{"h0", "h1", "m0", "m1"}));
}

}  // namespace
}  // namespace corvane::test
