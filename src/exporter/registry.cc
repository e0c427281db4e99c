#include "exporter/registry.h"

#include <mutex>

namespace corvane::exporter {

void Registry::Register(std::unique_ptr<prom::Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::span<const std::unique_ptr<prom::Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Collect(prom::MetricSink& sink) {
  for (const auto& metric : GetMetrics()) metric->Collect(sink);
}

void Registry::Describe(std::vector<prom::DescPtr>& /*descs*/) const {}

Registry& DefaultRegistry() {
  static Registry* const kRegistry = new Registry;
  return *kRegistry;
}

void RegisterPrometheus(prom::Registry& promReg) { promReg.Register(&DefaultRegistry()); }

}  // namespace corvane::exporter
