// Registry: the collector registry, the one object that knows every collector.
//
// main registers the collectors, in their fixed order, before anything else
// runs; the registry is itself one collector (prom::Metric) that the exposition
// registry gathers from, and at every scrape it calls Collect of each collector
// in registration order on the scrape's thread. The list grows only. Register
// takes the write lock; GetMetrics takes the read lock just to read the list.
#ifndef CORVANE_EXPORTER_REGISTRY_H_
#define CORVANE_EXPORTER_REGISTRY_H_

#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "prom/desc.h"
#include "prom/metric.h"
#include "prom/registry.h"

namespace corvane::exporter {

class Registry : public prom::Metric {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends a collector; the registry owns it from then on.
  void Register(std::unique_ptr<prom::Metric> metric);

  // The current list. It shares storage with the registry; callers only read it,
  // and nothing is registered once scrapes can run.
  std::span<const std::unique_ptr<prom::Metric>> GetMetrics() const;

  // Calls Collect of every collector in registration order, one after the other.
  void Collect(prom::MetricSink& sink) override;

  // Declares no descriptors: the exposition registry accepts the collector
  // registry without comparing descriptors.
  void Describe(std::vector<prom::DescPtr>& descs) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<prom::Metric>> metrics_;  // guarded by mu_
};

// The process-wide collector registry, created empty on first use.
Registry& DefaultRegistry();

// Registers the process-wide collector registry with `promReg`.
void RegisterPrometheus(prom::Registry& promReg);

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_REGISTRY_H_
