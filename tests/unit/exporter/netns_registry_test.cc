// The namespaces' path without namespaces: which of the namespaces found a
// scrape reads, and how one namespace's samples gain the labels that say
// whose they are.
#include "exporter/netns_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "prom/gather.h"

namespace corvane::exporter {
namespace {

// Namespaces found, in inode order: inode i + 1 named names[i] ("" unnamed).
std::vector<kernel::NetnsEntry> Found(const std::vector<std::string>& names) {
  std::vector<kernel::NetnsEntry> out;
  for (size_t i = 0; i < names.size(); ++i) {
    kernel::NetnsEntry& e = out.emplace_back();
    e.inode = static_cast<ino_t>(i + 1);
    e.name = names[i];
  }
  return out;
}

TEST(ChooseNetns, FiltersFirstThenTheLowestInodesUpToMax) {
  const std::vector<std::string> names = {"a", "", "b", "", "c", "bb"};
  struct Case {
    const char* what;
    std::string include, exclude;
    bool unnamed;
    int64_t max;
    NetnsChoice want;
  };
  const std::vector<Case> cases = {
      {"defaults: everything", "", "", true, 1000, {{0, 1, 2, 3, 4, 5}, 0, 0}},
      {"max 0: no bound", "", "", true, 0, {{0, 1, 2, 3, 4, 5}, 0, 0}},
      {"max keeps the lowest inodes", "", "", true, 2, {{0, 1}, 0, 4}},
      {"max as large as the set", "", "", true, 6, {{0, 1, 2, 3, 4, 5}, 0, 0}},
      {"unnamed left out", "", "", false, 1000, {{0, 2, 4, 5}, 2, 0}},
      {"include matches the whole name", "b", "", true, 1000, {{1, 2, 3}, 3, 0}},
      {"exclude", "", "b|c", true, 1000, {{0, 1, 3, 5}, 2, 0}},
      {"exclude wins over include", "b.*", "bb", true, 1000, {{1, 2, 3}, 3, 0}},
      {"the filtered do not use up max", "a|c", "", true, 3, {{0, 1, 3}, 2, 1}},
      {"every reason at once", "a|b", "", false, 1, {{0}, 4, 1}},
  };
  const std::vector<kernel::NetnsEntry> found = Found(names);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto filter = collectors::DeviceFilter::New(cs.include, cs.exclude);
    ASSERT_TRUE(filter) << filter.error().Text();
    config::NetnsSelection selection;
    selection.unnamed = cs.unnamed;
    selection.max = cs.max;
    const NetnsChoice got = ChooseNetns(found, selection, *filter);
    EXPECT_EQ(got.kept, cs.want.kept);
    EXPECT_EQ(got.filtered, cs.want.filtered);
    EXPECT_EQ(got.overMax, cs.want.overMax);
  }
  const NetnsChoice none = ChooseNetns({}, config::NetnsSelection{}, collectors::DeviceFilter());
  EXPECT_EQ(none.kept, std::vector<size_t>{});
  EXPECT_EQ(none.filtered + none.overMax, 0u);
}

const NetnsIdentity kIdentity{"pod-net", "4026532001", "4c0e4c1e-5c5e-4bda-9d0e-2f1a1a1e1a1e", ""};

std::vector<std::string> Strings(std::span<const std::string_view> values) {
  return {values.begin(), values.end()};
}

TEST(AddNetnsSamples, TheNamespaceLabelsComeAfterTheFamilysOwn) {
  prom::MetricSink from;
  const prom::DescPtr bytes =
      prom::NewDesc("node_network_receive_bytes_total", "Bytes.", {"device"});
  const prom::DescPtr forwarding = prom::NewDesc("node_netstat_Ip_Forwarding", "Forwarding.", {});
  from.Send(bytes, prom::ValueType::kCounter, 10, {"eth0"});
  from.Send(forwarding, prom::ValueType::kUntyped, 1);
  from.Send(bytes, prom::ValueType::kCounter, 20, {"lo"});

  prom::MetricSink into;
  AddNetnsSamples(from.Collected(), kIdentity, into);
  const prom::Samples& got = into.Collected();
  ASSERT_EQ(got.Size(), 3u);
  // One descriptor per family, with the four names after its own.
  EXPECT_EQ(got.DescCount(), 2u);
  const prom::Desc& d = got.DescOf(got[0]);
  EXPECT_EQ(d.FqName(), "node_network_receive_bytes_total");
  EXPECT_EQ(d.Help(), "Bytes.");
  EXPECT_EQ(d.VariableLabels(), (std::vector<std::string>{"device", "netns", "netns_inode",
                                                          "pod_uid", "container_id"}));
  EXPECT_EQ(got.DescOf(got[1]).VariableLabels(),
            (std::vector<std::string>{"netns", "netns_inode", "pod_uid", "container_id"}));
  EXPECT_EQ(&got.DescOf(got[2]), &d);

  const std::vector<std::string> id = {kIdentity.name, kIdentity.inode, kIdentity.podUid,
                                       kIdentity.containerId};
  std::vector<std::string> eth0 = {"eth0"}, lo = {"lo"};
  eth0.insert(eth0.end(), id.begin(), id.end());
  lo.insert(lo.end(), id.begin(), id.end());
  EXPECT_EQ(Strings(got.LabelValues(got[0])), eth0);
  EXPECT_EQ(Strings(got.LabelValues(got[1])), id);
  EXPECT_EQ(Strings(got.LabelValues(got[2])), lo);
  EXPECT_EQ(got[0].value, 10);
  EXPECT_EQ(got[0].type, prom::ValueType::kCounter);
  EXPECT_EQ(got[1].type, prom::ValueType::kUntyped);
  EXPECT_EQ(got[2].value, 20);

  // Gathering finds every sample whole: as many values as label names.
  const prom::Gathered g = prom::Organize(into.TakeSamples());
  EXPECT_TRUE(g.errors.empty()) << prom::JoinErrors(g.errors);
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_EQ(g.families[0].samples.size() + g.families[1].samples.size(), 3u);
}

TEST(AddNetnsSamples, InvalidSamplesAreCarriedWithTheirErrors) {
  prom::MetricSink from;
  const prom::DescPtr up = prom::NewDesc("node_network_up", "Up.", {"device"});
  from.Send(up, prom::ValueType::kGauge, 1, {"eth0"});
  from.SendInvalid(up, util::Error("label value \"bad\\xff\" is not valid UTF-8"));

  prom::MetricSink into;
  AddNetnsSamples(from.Collected(), kIdentity, into);
  const prom::Samples& got = into.Collected();
  ASSERT_EQ(got.Size(), 2u);
  EXPECT_FALSE(got[0].invalid);
  ASSERT_TRUE(got[1].invalid);
  EXPECT_EQ(got.ErrorOf(got[1]).Text(), "label value \"bad\\xff\" is not valid UTF-8");
  EXPECT_EQ(got.DescOf(got[1]).VariableLabels().size(), 5u);

  // Gathering drops it with its error and keeps the valid one.
  const prom::Gathered g = prom::Organize(into.TakeSamples());
  ASSERT_EQ(g.errors.size(), 1u);
  EXPECT_NE(g.errors[0].Text().find("is not valid UTF-8"), std::string::npos);
  ASSERT_EQ(g.families.size(), 1u);
  EXPECT_EQ(g.families[0].samples.size(), 1u);
}

}  // namespace
}  // namespace corvane::exporter
