// The collector registry: collectors called in their order, and the self
// metrics that time each one and say whether it reported a failure.
#include "exporter/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "prom/desc.h"
#include "prom/metric.h"

namespace corvane::exporter {
namespace {

// Sends one sample, optionally sleeps and reports a failure, and notes its
// call in a shared journal.
class FakeCollector : public collectors::Collector {
 public:
  FakeCollector(std::string name, bool fails, std::chrono::milliseconds takes,
                std::vector<std::string>* journal)
      : name_(std::move(name)), fails_(fails), takes_(takes), journal_(journal) {
    desc_ = prom::NewDesc("fake_" + name_, "A fake collector's sample.", {});
  }
  void Collect(collectors::Scrape& /*scrape*/, prom::MetricSink& sink) override {
    journal_->push_back(name_);
    std::this_thread::sleep_for(takes_);
    sink.Send(desc_, prom::ValueType::kGauge, 1);
    if (fails_) sink.ReportFailure();
  }

 private:
  std::string name_;
  bool fails_;
  std::chrono::milliseconds takes_;
  std::vector<std::string>* journal_;
  prom::DescPtr desc_;
};

struct Sample {
  std::vector<std::string> labels;
  double value;
};

std::map<std::string, std::vector<Sample>> ByName(const prom::Samples& samples) {
  std::map<std::string, std::vector<Sample>> byName;
  for (const prom::ConstMetric& m : samples) {
    const auto values = samples.LabelValues(m);
    byName[samples.DescOf(m).FqName()].push_back({{values.begin(), values.end()}, m.value});
  }
  return byName;
}

class RegistryTest : public ::testing::Test {
 protected:
  void Add(const std::string& name, bool fails, std::chrono::milliseconds takes = {}) {
    collectors_.push_back({name, std::make_unique<FakeCollector>(name, fails, takes, &journal_)});
  }
  std::vector<NamedCollector> collectors_;
  std::vector<std::string> journal_;
};

TEST_F(RegistryTest, WithoutSelfMetricsOnlyTheCollectorsSamplesAreSent) {
  Add("arp", false);
  Add("netdev", true);
  const Registry registry(std::move(collectors_));
  prom::MetricSink sink;
  registry.Collect(sink);
  EXPECT_EQ(journal_, (std::vector<std::string>{"arp", "netdev"}));
  const auto byName = ByName(sink.Collected());
  EXPECT_EQ(byName.size(), 2u);
  EXPECT_TRUE(byName.count("fake_arp"));
  EXPECT_TRUE(byName.count("fake_netdev"));
}

TEST_F(RegistryTest, SelfMetricsTimeEachCollectorAndKeepItsFailureToItself) {
  // The failing collector sits between two that succeed: neither inherits its flag.
  Add("arp", false);
  Add("netdev", true, std::chrono::milliseconds(30));
  Add("sockstat", false);
  const Registry registry(
      std::move(collectors_),
      std::make_unique<SelfMetrics>(BuildInfo{"1.2.3", "abc123", "plain"}, nullptr));
  for (int scrape = 0; scrape < 2; ++scrape) {
    SCOPED_TRACE(scrape);
    prom::MetricSink sink;
    registry.Collect(sink);
    auto byName = ByName(sink.Collected());

    std::map<std::string, double> success, duration;
    for (const Sample& s : byName["corvane_scrape_collector_success"]) {
      ASSERT_EQ(s.labels.size(), 1u);
      success[s.labels[0]] = s.value;
    }
    for (const Sample& s : byName["corvane_scrape_collector_duration_seconds"]) {
      ASSERT_EQ(s.labels.size(), 1u);
      duration[s.labels[0]] = s.value;
    }
    EXPECT_EQ(success, (std::map<std::string, double>{{"arp", 1}, {"netdev", 0}, {"sockstat", 1}}));
    ASSERT_EQ(duration.size(), 3u);
    EXPECT_GE(duration["netdev"], 0.030);
    EXPECT_GE(duration["arp"], 0.0);
    EXPECT_LT(duration["arp"], duration["netdev"]);

    ASSERT_EQ(byName["corvane_build_info"].size(), 1u);
    EXPECT_EQ(byName["corvane_build_info"][0].labels,
              (std::vector<std::string>{"1.2.3", "abc123", "plain"}));
    EXPECT_EQ(byName["corvane_build_info"][0].value, 1);
    // The collectors' own samples are all there.
    EXPECT_TRUE(byName.count("fake_arp") && byName.count("fake_netdev") &&
                byName.count("fake_sockstat"));
    // The flag does not leak to whoever uses the sink next.
    EXPECT_FALSE(sink.Failed());
  }
}

}  // namespace
}  // namespace corvane::exporter
