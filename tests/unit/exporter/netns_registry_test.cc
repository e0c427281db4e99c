// Which of the namespaces found a scrape reads; the samples of each namespace
// as the namespaces' path serves them (the namespace's labels after their own,
// one descriptor per family however many namespaces sent it, descriptors that
// differ kept apart); and the registry over a namespace of the test's own,
// each collector given the sockets it reads.
#include "exporter/netns_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/scrape_selection.h"
#include "exporter/collector_table.h"
#include "kernel/netns.h"
#include "logger/collector_logger.h"
#include "netns.h"
#include "process.h"
#include "process_state.h"
#include "prom/desc.h"
#include "prom/gather.h"
#include "prom/metric.h"

namespace corvane::exporter {
namespace {

// Namespaces found, in inode order: inode i + 1 named names[i] ("" unnamed).
std::vector<kernel::NetnsEntry> Found(const std::vector<std::string>& names) {
  // The position in names is also the index that ChooseNetns reports in kept, so it is always one
  // less than the inode: "b" at index 2 gets inode 3.
  std::vector<kernel::NetnsEntry> out;
  for (size_t i = 0; i < names.size(); ++i) {
    kernel::NetnsEntry& e = out.emplace_back();
    e.inode = static_cast<ino_t>(i + 1);
    e.name = names[i];
  }
  return out;
}

// Each case runs the same six entries through a filter and a selection, then compares the indexes
// kept and both counts of what was left out. In every case the kept, the filtered and those over
// max add up to six.
TEST(ChooseNetns, FiltersFirstThenTheLowestInodesUpToMax) {
  // The unnamed entries at 1 and 3 are kept under any include or exclude pattern, and only the
  // unnamed switch drops them. "bb" is there to tell a whole-name match from a prefix match:
  // include "b" keeps index 2 but not 5.
  const std::vector<std::string> names = {"a", "", "b", "", "c", "bb"};
  struct Case {
    const char* what;
    std::string include, exclude;
    bool unnamed;
    int64_t max;
    // In the order kept, filtered, overMax. For the last case, "a|b" without the unnamed drops
    // both "" entries, "c" and "bb", so filtered is 4. Of the remaining indexes 0 and 2, max 1
    // keeps 0 and counts the other in overMax.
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
    // The patterns reach ChooseNetns through the compiled filter, so the selection needs only the
    // unnamed switch and the bound.
    config::NetnsSelection selection;
    selection.unnamed = cs.unnamed;
    selection.max = cs.max;
    const NetnsChoice got = ChooseNetns(found, selection, *filter);
    EXPECT_EQ(got.kept, cs.want.kept);
    EXPECT_EQ(got.filtered, cs.want.filtered);
    EXPECT_EQ(got.overMax, cs.want.overMax);
  }
  // With nothing found, both counts have to be zero; one check of their sum covers the two.
  const NetnsChoice none = ChooseNetns({}, config::NetnsSelection{}, collectors::DeviceFilter());
  EXPECT_EQ(none.kept, std::vector<size_t>{});
  EXPECT_EQ(none.filtered + none.overMax, 0u);
}

// The fields follow the order of the labels added to each sample: netns, netns_inode, pod_uid,
// container_id. This one has no name and the next has no pod, so the tests see empty values in
// different places.
const NetnsIdentity kPod{"", "4026532001", "5f1c0d2a-7b3e-4c9a-9d11-0a2b3c4d5e6f", ""};
const NetnsIdentity kNamed{"blue", "4026532002", "", ""};

// Calls NewDesc on every use instead of sharing one pointer, so samples of one family arrive with
// descriptors built separately, and the copier has to recognise them as equal.
prom::DescPtr Bytes() {
  return prom::NewDesc("node_network_receive_bytes_total", "Received bytes.", {"device"});
}

// Copies the values into strings of their own, so the result compares directly with a list of
// literals and does not depend on s staying alive.
std::vector<std::string> Labels(const prom::Samples& s, const prom::ConstMetric& m) {
  const auto values = s.LabelValues(m);
  return {values.begin(), values.end()};
}

TEST(NetnsSampleCopier, EachSampleGetsTheNamespaceLabelsAndAFamilyOneDescriptor) {
  NetnsSampleCopier copier;
  prom::MetricSink into;
  const prom::DescPtr up = prom::NewDesc("node_sockstat_sockets_used", "Sockets in use.", {});
  prom::MetricSink pod;
  pod.Send(Bytes(), prom::ValueType::kCounter, 10, {"eth0"});
  pod.Send(Bytes(), prom::ValueType::kCounter, 20, {"lo"});
  pod.Send(up, prom::ValueType::kGauge, 3);
  pod.SendInvalid(up, util::Error("read failed"));
  copier.Add(pod.Collected(), kPod, into);
  // The other namespace's collector built its descriptor afresh.
  prom::MetricSink named;
  // The same device name as in the first namespace: only the namespace labels tell the two eth0
  // samples apart.
  named.Send(Bytes(), prom::ValueType::kCounter, 30, {"eth0"});
  named.Send(up, prom::ValueType::kGauge, 4);
  copier.Add(named.Collected(), kNamed, into);

  const prom::Samples& s = into.Collected();
  // Four samples from the first namespace, the invalid one included, and two from the second.
  ASSERT_EQ(s.Size(), 6u);
  EXPECT_EQ(s.DescCount(), 2u) << "one descriptor per family, not per namespace";
  struct Want {
    std::string family;
    std::vector<std::string> labels;
    double value;
  };
  const std::vector<Want> want = {
      {"node_network_receive_bytes_total",
       {"eth0", "", "4026532001", "5f1c0d2a-7b3e-4c9a-9d11-0a2b3c4d5e6f", ""},
       10},
      {"node_network_receive_bytes_total",
       {"lo", "", "4026532001", "5f1c0d2a-7b3e-4c9a-9d11-0a2b3c4d5e6f", ""},
       20},
      {"node_sockstat_sockets_used",
       {"", "4026532001", "5f1c0d2a-7b3e-4c9a-9d11-0a2b3c4d5e6f", ""},
       3},
      {"node_network_receive_bytes_total", {"eth0", "blue", "4026532002", "", ""}, 30},
      {"node_sockstat_sockets_used", {"blue", "4026532002", "", ""}, 4},
  };
  // Counts valid samples only. The invalid one is checked apart and does not advance w, which is
  // why want has five entries for six samples. The ASSERT_LT below keeps want[w] in range, and the
  // check after the loop catches samples that are missing.
  size_t w = 0;
  for (const prom::ConstMetric& m : s) {
    if (m.invalid) {
      EXPECT_EQ(s.ErrorOf(m).Text(), "read failed");
      EXPECT_EQ(s.DescOf(m).FqName(), "node_sockstat_sockets_used");
      continue;
    }
    ASSERT_LT(w, want.size());
    EXPECT_EQ(s.DescOf(m).FqName(), want[w].family);
    EXPECT_EQ(Labels(s, m), want[w].labels) << want[w].family;
    EXPECT_EQ(m.value, want[w].value);
    ++w;
  }
  EXPECT_EQ(w, want.size());
  const prom::Desc& bytes = s.DescOf(s[0]);
  EXPECT_EQ(bytes.VariableLabels(), (std::vector<std::string>{"device", "netns", "netns_inode",
                                                              "pod_uid", "container_id"}));
  EXPECT_EQ(bytes.Help(), "Received bytes.");

  // TakeSamples comes after the last use of s and bytes, because both refer to what the sink
  // holds.
  const prom::Gathered g = prom::Organize(into.TakeSamples());
  ASSERT_EQ(g.families.size(), 2u);
  // eth0 and lo of the first namespace and eth0 of the second.
  EXPECT_EQ(g.families[0].samples.size(), 3u);
  EXPECT_EQ(g.errors.size(), 1u) << "the invalid sample reports as on the host's path";
}

// A name sent with another help text or other label names is another
// descriptor: gathering still names a conflict of help texts, and each sample
// keeps its own label names.
TEST(NetnsSampleCopier, DescriptorsOfOneNameThatDifferStayApart) {
  struct Case {
    const char* what;
    prom::DescPtr other;
    // Errors expected from Organize: one when the help texts differ, none when only the label
    // names do.
    size_t errors;
  };
  const std::vector<Case> cases = {
      {"help", prom::NewDesc("node_network_receive_bytes_total", "Bytes received.", {"device"}), 1},
      {"labels", prom::NewDesc("node_network_receive_bytes_total", "Received bytes.", {"dev"}), 0},
  };
  for (const Case& c : cases) {
    NetnsSampleCopier copier;
    prom::MetricSink into;
    prom::MetricSink first;
    first.Send(Bytes(), prom::ValueType::kCounter, 1, {"eth0"});
    copier.Add(first.Collected(), kPod, into);
    prom::MetricSink second;
    second.Send(c.other, prom::ValueType::kCounter, 2, {"eth0"});
    copier.Add(second.Collected(), kNamed, into);
    const prom::Samples& s = into.Collected();
    ASSERT_EQ(s.Size(), 2u) << c.what;
    EXPECT_EQ(s.DescCount(), 2u) << c.what;
    EXPECT_EQ(s.DescOf(s[1]).Help(), c.other->Help()) << c.what;
    // The first label name is read from the descriptor that was sent, so one check fits both
    // cases: "device" for the first, "dev" for the second.
    EXPECT_EQ(s.DescOf(s[1]).VariableLabels(),
              (std::vector<std::string>{c.other->VariableLabels()[0], "netns", "netns_inode",
                                        "pod_uid", "container_id"}))
        << c.what;
    const prom::Gathered g = prom::Organize(into.TakeSamples());
    EXPECT_EQ(g.errors.size(), c.errors) << c.what;
  }
}

// The label values of the samples of `family` in a gathering.
std::vector<std::vector<std::string>> SamplesOf(const prom::Gathered& g, std::string_view family) {
  std::vector<std::vector<std::string>> out;
  for (const prom::Family& f : g.families) {
    if (f.Name() != family) continue;
    // A family holds indexes into g.samples, not the samples themselves.
    for (uint32_t i : f.samples) out.push_back(Labels(g.samples, g.samples[i]));
  }
  return out;
}

// Returns the first sample of the family whose first label value equals label; an empty label
// accepts any sample. Without a match it returns -1, which differs from the 0 and 1 expected
// below, so a metric that is absent fails the check instead of passing as zero.
double ValueOf(const prom::Gathered& g, std::string_view family, std::string_view label = "") {
  for (const prom::Family& f : g.families) {
    if (f.Name() != family) continue;
    for (uint32_t i : f.samples) {
      const auto values = g.samples.LabelValues(g.samples[i]);
      if (label.empty() || (!values.empty() && values[0] == label)) return g.samples[i].value;
    }
  }
  return -1;
}

// Each collector reads another namespace through the sockets the registry
// has the opener make for it: the ethtool family for netclass's speed and
// ethtool's driver data, sock_diag for the sockets collector, the datagram
// socket for ethtool's ioctls; none fails.
TEST(NetnsRegistry, EachCollectorReadsTheNamespaceWithTheSocketsItNeeds) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  test::NetNs ns;
  ns.Ip("link set lo up");
  ns.Ip("link add veth0 type veth peer name veth1");
  ns.Ip("link set veth0 up");
  ns.Ip("link set veth1 up");
  // The registry sees this namespace alone: one name in a folder of the
  // test's, and no processes.
  const test::TempDir dir;
  NetnsPlaces places{dir.File("proc"), dir.File("netns")};
  ::mkdir(places.procRoot.c_str(), 0755);
  ::mkdir(places.runNetns.c_str(), 0755);
  const std::string name = places.runNetns + "/" + ns.Name();
  // A bind mount needs an existing target, and for a namespace file that target is a plain file.
  test::Run({"touch", name});
  test::Run({"mount", "--bind", "/run/netns/" + ns.Name(), name});
  // Declared after ns and dir, so it is destroyed first: the mount is gone before either of them
  // is torn down, also when an ASSERT leaves the test early.
  struct Unmount {
    std::string path;
    ~Unmount() {
      int status = 0;
      test::Run({"umount", path}, &status);
    }
  } unmount{name};

  struct Case {
    std::vector<std::string> collectors;
    std::string family;  // served for veth0 only with the socket it needs
  };
  // Collectors run alone as well as together, so a socket that one of them needs cannot be there
  // merely because another asked for it.
  const std::vector<Case> cases = {
      {config::DefaultCollectors(), "node_network_speed_bytes"},
      {{"netclass"}, "node_network_speed_bytes"},
      {{"sockets"}, ""},
      {{"ethtool"}, "node_ethtool_info"},
      {{"arp", "conntrack", "netclass", "netdev", "netstat", "sockstat", "qdisc", "sockets",
        "ethtool", "link"},
       "node_ethtool_info"},
  };
  const auto devices = std::make_shared<const collectors::DeviceFilter>();
  for (const Case& c : cases) {
    const std::string what = fmt::format("{}", fmt::join(c.collectors, ","));
    // Made anew for each case, because the registry takes it over by move.
    auto opener = kernel::NetnsOpener::New();
    ASSERT_TRUE(opener);
    const NetnsRegistry registry(
        BuildCollectors(c.collectors,
                        {.logger = logger::DefaultCollectorLogger(), .deviceFilter = devices}),
        config::NetnsSelection{.enabled = true}, collectors::DeviceFilter(), devices,
        std::move(*opener), places);
    const prom::Gathered g = registry.Gather();
    // Exactly one namespace is read: the one bind-mounted in the test's folder.
    EXPECT_EQ(ValueOf(g, "corvane_netns_read"), 1) << what;
    for (const std::string& collector : c.collectors) {
      EXPECT_EQ(ValueOf(g, "corvane_netns_collector_failures", collector), 0)
          << what << ": " << collector;
    }
    // The sockets case names no family, so its check ends with the failure count.
    if (c.family.empty()) continue;
    const auto samples = SamplesOf(g, c.family);
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(),
                            [&](const auto& v) { return v[0] == "veth0" && v.back() == ""; }))
        << what << ": no " << c.family << " for veth0";
    // The four namespace labels come last, so netns is found from the end however many labels a
    // family has of its own: in {"eth0", "blue", "4026532002", "", ""} the size is 5 and index 1
    // holds the name. all_of also holds for an empty list; the any_of check above rules that out.
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(),
                            [&](const auto& v) { return v[v.size() - 4] == ns.Name(); }))
        << what << ": " << c.family << " of another namespace";
  }
}

}  // namespace
}  // namespace corvane::exporter
