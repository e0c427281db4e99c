// Registry: the collector registry, the one object that knows every collector.
//
// At set-up the selected collectors are registered, in their fixed order,
// each under the name an operator selects it by; the registry is itself one
// collector (prom::Metric) that the exposition registry gathers from, and at
// every scrape it calls Collect of each collector in registration order on the
// scrape's thread. With self metrics on, it also times each collector, notes
// whether it reported a failure through the sink, and adds those figures and
// the build information to the scrape. Register and EnableSelfMetrics are
// called before scrapes begin; the list grows only. Register takes the write
// lock; Collect takes the read lock just to read the list.
#ifndef CORVANE_EXPORTER_REGISTRY_H_
#define CORVANE_EXPORTER_REGISTRY_H_

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "prom/desc.h"
#include "prom/metric.h"
#include "prom/registry.h"

namespace corvane::exporter {

// A collector and the name it is selected by ("netdev").
struct NamedCollector {
  std::string name;
  std::unique_ptr<prom::Metric> collector;
};

class Registry : public prom::Metric {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends a collector; the registry owns it from then on.
  void Register(NamedCollector collector);

  // From now on every scrape also carries
  //   corvane_scrape_collector_duration_seconds{collector}
  //   corvane_scrape_collector_success{collector}
  //   corvane_build_info{version,revision,sysfs_reader}
  // `sysfsReader` names the way sysfs files are read ("plain", "io_uring").
  void EnableSelfMetrics(const std::string& version, const std::string& revision,
                         const std::string& sysfsReader);

  // The current list. It shares storage with the registry; callers only read it,
  // and nothing is registered once scrapes can run.
  std::span<const NamedCollector> GetMetrics() const;

  // Calls Collect of every collector in registration order, one after the other.
  void Collect(prom::MetricSink& sink) override;

  // Declares no descriptors: the exposition registry accepts the collector
  // registry without comparing descriptors.
  void Describe(std::vector<prom::DescPtr>& descs) const;

 private:
  struct SelfMetrics {
    prom::DescPtr duration;
    prom::DescPtr success;
    prom::DescPtr buildInfo;
    std::vector<std::string> buildLabels;  // version, revision, sysfs_reader
  };

  void CollectWithSelfMetrics(const SelfMetrics& self, prom::MetricSink& sink);

  mutable std::shared_mutex mu_;
  std::vector<NamedCollector> metrics_;  // guarded by mu_
  std::optional<SelfMetrics> self_;      // set before scrapes begin
};

// The process-wide collector registry, created empty on first use.
Registry& DefaultRegistry();

// Registers the process-wide collector registry with `promReg`.
void RegisterPrometheus(prom::Registry& promReg);

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_REGISTRY_H_
