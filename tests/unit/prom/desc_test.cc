/*
 * Checks metric descriptors and what is built on them: name validation, label order, joined names,
 * the check of label values and the descriptor cache. A Desc with wrong names is still built and
 * carries its error, which the check of a metric later hands on. The cache keeps the first
 * descriptor built for a key and gives that same one to later callers, also across threads.
 */
#include "prom/desc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "prom/desc_cache.h"
#include "prom/metric.h"

namespace corvane::prom {
namespace {

TEST(Desc, ValidatesNamesOnceWhenBuilt) {
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    std::string error;  // empty: valid
  };
  // A colon is allowed in a metric name but not in a label name, and a label name may start with
  // one underscore but not with two. A label given twice is an error of the whole descriptor, so
  // its text names the metric alone.
  const std::vector<Case> cases = {
      {"node_network_up", {"device"}, ""},
      {"node_netstat_Tcp_InSegs", {}, ""},
      {"a:b_c", {"_x", "y1"}, ""},
      {"", {}, R"("" is not a valid metric name)"},
      {"1abc", {}, R"("1abc" is not a valid metric name)"},
      {"node_sockstat_TCP-6_inuse",
       {},
       R"("node_sockstat_TCP-6_inuse" is not a valid metric name)"},
      {"x", {"dev ice"}, R"("dev ice" is not a valid label name for metric "x")"},
      {"x", {"__reserved"}, R"("__reserved" is not a valid label name for metric "x")"},
      {"x", {"a:b"}, R"("a:b" is not a valid label name for metric "x")"},
      {"x",
       {"device", "device"},
       R"(duplicate label names in constant and variable labels for metric "x")"},
  };
  for (const auto& c : cases) {
    // Building never fails outright; the outcome is read from error(), empty for valid names.
    const Desc d(c.name, "help", c.labels);
    if (c.error.empty()) {
      EXPECT_FALSE(d.error().has_value()) << c.name;
    } else {
      ASSERT_TRUE(d.error().has_value()) << c.name;
      EXPECT_EQ(d.error()->Text(), c.error);
    }
  }
}

TEST(Desc, LabelOrderFollowsTheNamesAndStringShowsTheDescriptor) {
  const Desc d("node_network_info", "h \"q\"", {"device", "address", "broadcast"});
  // The result holds positions in the given list, in order of the names: address is at 1,
  // broadcast at 2, device at 0. String keeps the order given.
  EXPECT_EQ(d.LabelOrder(), (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(d.String(), R"(Desc{fqName: "node_network_info", help: "h \"q\"", constLabels: {}, )"
                        R"(variableLabels: {device,address,broadcast}})");
}

TEST(Desc, BuildFQNameLeavesOutEmptyParts) {
  EXPECT_EQ(BuildFqName("node", "network", "up"), "node_network_up");
  // An empty part goes together with its separator, so no double underscore appears.
  EXPECT_EQ(BuildFqName("node", "", "nf_conntrack_entries"), "node_nf_conntrack_entries");
  EXPECT_EQ(BuildFqName("", "", ""), "");
}

TEST(ConstMetric, RefusesWhatCannotBeExposed) {
  using Values = std::vector<std::string_view>;
  const DescPtr d = NewDesc("node_arp_entries", "ARP entries by device", {"device"});
  EXPECT_TRUE(CheckConstMetric(*d, Values{"eth0"}));
  EXPECT_EQ(CheckConstMetric(*d, Values{}).error().Text(),
            "inconsistent label cardinality: expected 1 label values but got 0 in []");
  EXPECT_EQ(CheckConstMetric(*d, Values{"a", "b"}).error().Text(),
            R"(inconsistent label cardinality: expected 1 label values but got 2 in ["a" "b"])");
  EXPECT_EQ(CheckConstMetric(*d, Values{"eth\xff"}).error().Text(),
            R"(label value "eth\xff" is not valid UTF-8)");
  // The number of values fits here, zero for zero labels, so the refusal comes from the error
  // stored in the descriptor.
  const DescPtr bad = NewDesc("bad name", "h", {});
  EXPECT_EQ(CheckConstMetric(*bad, Values{}).error().Text(),
            R"("bad name" is not a valid metric name)");
}

TEST(DescCache, FirstLabelNamesWinAndOverlappingUsersShareOneEntry) {
  DescCache cache;
  const DescPtr first = cache.GetOrBuild(
      "mtu_bytes", [] { return NewDesc("node_network_mtu_bytes", "h", {"device"}); });
  // The key is already known, so the label name "iface" of this builder never shows up in the
  // result.
  const DescPtr second = cache.GetOrBuild(
      "mtu_bytes", [] { return NewDesc("node_network_mtu_bytes", "h", {"iface"}); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->VariableLabels(), std::vector<std::string>{"device"});

  std::vector<std::thread> threads;
  std::vector<std::set<const Desc*>> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        const std::string key = fmt::format("k{}", i % 17);
        // Each thread writes to its own set, so the sets need no lock; the cache is the one object
        // the threads share.
        seen[t].insert(
            cache.GetOrBuild(key, [&] { return NewDesc("node_" + key, "h", {}); }).get());
      }
    });
  }
  for (auto& th : threads) th.join();
  // 17 keys from the threads and "mtu_bytes" from above make 18.
  EXPECT_EQ(cache.Size(), 18u);
  // Equal sets of addresses mean that the threads were given the same descriptors, even where
  // several asked for a new key at once.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace corvane::prom
