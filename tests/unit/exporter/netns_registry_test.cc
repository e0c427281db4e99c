// The samples of each namespace as the namespaces' path serves them: the
// namespace's labels after their own, one descriptor per family however many
// namespaces sent it, and descriptors that differ kept apart.
#include "exporter/netns_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prom/desc.h"
#include "prom/gather.h"
#include "prom/metric.h"

namespace corvane::exporter {
namespace {

const NetnsIdentity kPod{"", "4026532001", "5f1c0d2a-7b3e-4c9a-9d11-0a2b3c4d5e6f", ""};
const NetnsIdentity kNamed{"blue", "4026532002", "", ""};

prom::DescPtr Bytes() {
  return prom::NewDesc("node_network_receive_bytes_total", "Received bytes.", {"device"});
}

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
  named.Send(Bytes(), prom::ValueType::kCounter, 30, {"eth0"});
  named.Send(up, prom::ValueType::kGauge, 4);
  copier.Add(named.Collected(), kNamed, into);

  const prom::Samples& s = into.Collected();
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

  const prom::Gathered g = prom::Organize(into.TakeSamples());
  ASSERT_EQ(g.families.size(), 2u);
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
    EXPECT_EQ(s.DescOf(s[1]).VariableLabels(),
              (std::vector<std::string>{c.other->VariableLabels()[0], "netns", "netns_inode",
                                        "pod_uid", "container_id"}))
        << c.what;
    const prom::Gathered g = prom::Organize(into.TakeSamples());
    EXPECT_EQ(g.errors.size(), c.errors) << c.what;
  }
}

}  // namespace
}  // namespace corvane::exporter
