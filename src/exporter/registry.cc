#include "exporter/registry.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace corvane::exporter {
namespace {

void SendGauge(prom::MetricSink& sink, const prom::DescPtr& desc, double value,
               std::span<const std::string_view> labelValues) {
  // The descriptors and label values are fixed here and always valid.
  if (prom::CheckConstMetric(*desc, labelValues)) {
    sink.Send(desc, prom::ValueType::kGauge, value, sink.Labels(labelValues));
  }
}

}  // namespace

void Registry::Register(NamedCollector collector) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(collector));
}

void Registry::EnableSelfMetrics(const std::string& version, const std::string& revision,
                                 const std::string& sysfsReader) {
  SelfMetrics self;
  self.duration =
      prom::NewDesc("corvane_scrape_collector_duration_seconds",
                    "Wall time of the collector in this scrape, in seconds.", {"collector"});
  self.success = prom::NewDesc(
      "corvane_scrape_collector_success",
      "1 if the collector read its sources without a failure in this scrape, 0 otherwise.",
      {"collector"});
  self.buildInfo = prom::NewDesc(
      "corvane_build_info",
      "A metric with a constant '1' value labeled by the version and the git revision of the "
      "build.",
      {"version", "revision", "sysfs_reader"});
  self.buildLabels = {version, revision, sysfsReader};
  std::unique_lock lock(mu_);
  self_ = std::move(self);
}

std::span<const NamedCollector> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Collect(prom::MetricSink& sink) {
  if (self_) {
    CollectWithSelfMetrics(*self_, sink);
    return;
  }
  for (const NamedCollector& c : GetMetrics()) c.collector->Collect(sink);
}

void Registry::CollectWithSelfMetrics(const SelfMetrics& self, prom::MetricSink& sink) {
  struct Outcome {
    double seconds;
    bool failed;
  };
  const std::span<const NamedCollector> collectors = GetMetrics();
  std::vector<Outcome> outcomes;
  outcomes.reserve(collectors.size());
  for (const NamedCollector& c : collectors) {
    sink.ResetFailure();
    const auto start = std::chrono::steady_clock::now();
    c.collector->Collect(sink);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    outcomes.push_back({took.count(), sink.Failed()});
  }
  sink.ResetFailure();
  for (size_t i = 0; i < collectors.size(); ++i) {
    const std::string_view name[] = {collectors[i].name};
    SendGauge(sink, self.duration, outcomes[i].seconds, name);
    SendGauge(sink, self.success, outcomes[i].failed ? 0 : 1, name);
  }
  const std::vector<std::string_view> buildLabels(self.buildLabels.begin(), self.buildLabels.end());
  SendGauge(sink, self.buildInfo, 1, buildLabels);
}

void Registry::Describe(std::vector<prom::DescPtr>& /*descs*/) const {}

Registry& DefaultRegistry() {
  static Registry* const kRegistry = new Registry;
  return *kRegistry;
}

void RegisterPrometheus(prom::Registry& promReg) { promReg.Register(&DefaultRegistry()); }

}  // namespace corvane::exporter
