/*
 * Runs one scrape over a fixed list of collectors and turns what they send into an ordered result.
 * Gather sizes a sink from the previous scrape, Collect runs the collectors in turn over one
 * shared Scrape, and prom::Organize then takes the samples. With self metrics on, the same pass
 * also times each collector and reads its failure from the sink. Concurrent scrapes share three
 * relaxed atomics: two are size hints and one is a counter, so other data must not rely on them
 * for ordering.
 */
#include "exporter/registry.h"

#include <chrono>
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

Registry::Registry(std::vector<NamedCollector> collectors, std::optional<BuildInfo> self,
                   std::shared_ptr<const collectors::DeviceFilter> filter)
    : metrics_(std::move(collectors)),
      self_(NewSelfMetrics(std::move(self))),
      filter_(std::move(filter)) {}

std::optional<Registry::SelfMetrics> Registry::NewSelfMetrics(std::optional<BuildInfo> info) {
  // An empty result is the switch that Collect tests: the collectors then run untimed and no self
  // metrics are sent.
  if (!info) return std::nullopt;
  SelfMetrics self;
  self.duration =
      prom::NewDesc("corvane_scrape_collector_duration_seconds",
                    "Wall time of the collector in this scrape, in seconds.", {"collector"});
  self.success = prom::NewDesc(
      "corvane_scrape_collector_success",
      "1 if the collector read its sources without a failure in this scrape, 0 otherwise.",
      {"collector"});
  self.collections = prom::NewDesc(
      "corvane_scrape_collections_total",
      "Collections of the kernel's state made for the metrics path since the service started; "
      "requests that arrive while one runs share the next.",
      {});
  self.buildInfo = prom::NewDesc(
      "corvane_build_info",
      "A metric with a constant '1' value labeled by the version and the git revision of the "
      "build.",
      {"version", "revision", "netclass_source"});
  // Same order as the label names of buildInfo above, because values are matched to names by
  // position.
  self.buildLabels = {std::move(info->version), std::move(info->revision),
                      std::move(info->netclassSource)};
  return self;
}

void Registry::Collect(prom::MetricSink& sink) const {
  // Counted before the collectors run, so that the total sent at the end includes this scrape.
  collections_.fetch_add(1, std::memory_order_relaxed);
  collectors::Scrape scrape(filter_, collectors::DumpKernelLinks,
                            lastLinkCount_.load(std::memory_order_relaxed));
  if (self_) {
    CollectWithSelfMetrics(*self_, scrape, sink);
  } else {
    for (const NamedCollector& c : metrics_) c.collector->Collect(scrape, sink);
  }
  // A scrape without a link count leaves the earlier figure in place instead of storing zero.
  if (const auto links = scrape.LinkCount()) {
    lastLinkCount_.store(*links, std::memory_order_relaxed);
  }
}

prom::Gathered Registry::Gather() const {
  prom::MetricSink sink;
  // A little over the last count, so that a few new samples do not double it.
  const size_t expected = lastSampleCount_.load(std::memory_order_relaxed);
  // After 1600 samples this reserves 1700; the first scrape reserves 0.
  sink.Reserve(expected + expected / 16);
  Collect(sink);
  // The size has to be read before TakeSamples hands the samples over.
  lastSampleCount_.store(sink.Collected().Size(), std::memory_order_relaxed);
  return prom::Organize(sink.TakeSamples());
}

void Registry::CollectWithSelfMetrics(const SelfMetrics& self, collectors::Scrape& scrape,
                                      prom::MetricSink& sink) const {
  struct Outcome {
    double seconds;
    bool failed;
  };
  const std::span<const NamedCollector> collectors = metrics_;
  std::vector<Outcome> outcomes;
  outcomes.reserve(collectors.size());
  for (const NamedCollector& c : collectors) {
    // The failure flag belongs to the sink, so without this reset one collector's failure would
    // also mark those that run after it.
    sink.ResetFailure();
    const auto start = std::chrono::steady_clock::now();
    c.collector->Collect(scrape, sink);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    outcomes.push_back({took.count(), sink.Failed()});
  }
  // Clears what the last collector left, so that its failure does not stay on the sink.
  sink.ResetFailure();
  for (size_t i = 0; i < collectors.size(); ++i) {
    const std::string_view name[] = {collectors[i].name};
    SendGauge(sink, self.duration, outcomes[i].seconds, name);
    SendGauge(sink, self.success, outcomes[i].failed ? 0 : 1, name);
  }
  sink.Send(self.collections, prom::ValueType::kCounter,
            static_cast<double>(collections_.load(std::memory_order_relaxed)));
  const std::vector<std::string_view> buildLabels(self.buildLabels.begin(), self.buildLabels.end());
  SendGauge(sink, self.buildInfo, 1, buildLabels);
}

}  // namespace corvane::exporter
