#include "exporter/registry.h"

#include <chrono>
#include <utility>

namespace corvane::exporter {
Registry::Registry(std::vector<NamedCollector> collectors, std::unique_ptr<const SelfMetrics> self,
                   std::shared_ptr<const collectors::DeviceFilter> filter)
    : metrics_(std::move(collectors)), self_(std::move(self)), filter_(std::move(filter)) {}

void Registry::Collect(prom::MetricSink& sink) const {
  collections_.fetch_add(1, std::memory_order_relaxed);
  collectors::Scrape scrape(filter_, collectors::DumpKernelLinks,
                            lastLinkCount_.load(std::memory_order_relaxed));
  if (self_ != nullptr) {
    CollectWithSelfMetrics(scrape, sink);
  } else {
    for (const NamedCollector& c : metrics_) c.collector->Collect(scrape, sink);
  }
  if (const auto links = scrape.LinkCount()) {
    lastLinkCount_.store(*links, std::memory_order_relaxed);
  }
}

prom::Gathered Registry::Gather() const {
  prom::MetricSink sink;
  // A little over the last count, so that a few new samples do not double it.
  const size_t expected = lastSampleCount_.load(std::memory_order_relaxed);
  sink.Reserve(expected + expected / 16);
  Collect(sink);
  lastSampleCount_.store(sink.Collected().Size(), std::memory_order_relaxed);
  return prom::Organize(sink.TakeSamples());
}

void Registry::CollectWithSelfMetrics(collectors::Scrape& scrape, prom::MetricSink& sink) const {
  using Clock = std::chrono::steady_clock;
  std::vector<CollectorOutcome> outcomes;
  outcomes.reserve(metrics_.size());
  const auto scrapeStart = Clock::now();
  for (const NamedCollector& c : metrics_) {
    sink.ResetFailure();
    const auto start = Clock::now();
    c.collector->Collect(scrape, sink);
    const std::chrono::duration<double> took = Clock::now() - start;
    outcomes.push_back({c.name, took.count(), sink.Failed()});
  }
  const std::chrono::duration<double> scrapeTook = Clock::now() - scrapeStart;
  sink.ResetFailure();
  self_->Collect(outcomes, scrapeTook.count(), collections_.load(std::memory_order_relaxed), sink);
}

}  // namespace corvane::exporter
