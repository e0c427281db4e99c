// Registry: the collector registry, and the one gatherer of the metrics path.
//
// It is built once with the selected collectors, in their fixed order, each
// under the name an operator selects it by, and with the self metrics on or
// off; nothing is added or changed afterwards. Gather runs one scrape on the
// calling thread: Collect of every collector in registration order into one
// sink, all sharing one collectors::Scrape (one link dump), then the
// validation and ordering of what they sent (prom::Organize).
// With self metrics on, it also times each collector, notes whether it
// reported a failure through the sink, and adds those figures, the number of
// collections made so far (requests that arrive together share one) and the
// build information to the scrape.
//
//   Registry registry(BuildCollectors(names, context), BuildInfo{...});
//   prom::Gathered g = registry.Gather();
//
// Thread-safety: everything is fixed at construction; Gather may run for
// several scrapes at once, as every collector allows.
#ifndef CORVANE_EXPORTER_REGISTRY_H_
#define CORVANE_EXPORTER_REGISTRY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collectors/device_filter.h"
#include "collectors/scrape.h"
#include "prom/desc.h"
#include "prom/gather.h"
#include "prom/metric.h"

namespace corvane::exporter {

// A collector and the name it is selected by ("netdev").
struct NamedCollector {
  std::string name;
  std::unique_ptr<collectors::Collector> collector;
};

// The labels of corvane_build_info.
struct BuildInfo {
  std::string version;
  std::string revision;
  std::string netclassSource;  // where the class attributes come from ("netlink", "sysfs")
};

class Registry {
 public:
  // With `self`, every scrape also carries
  //   corvane_scrape_collector_duration_seconds{collector}
  //   corvane_scrape_collector_success{collector}
  //   corvane_scrape_collections_total (this one included)
  //   corvane_build_info{version,revision,netclass_source}
  // `filter` chooses the devices a scrape's link dump decodes in full (null:
  // every device); the per-device collectors apply the same filter.
  explicit Registry(std::vector<NamedCollector> collectors,
                    std::optional<BuildInfo> self = std::nullopt,
                    std::shared_ptr<const collectors::DeviceFilter> filter = nullptr);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The collectors, in registration order.
  std::span<const NamedCollector> GetMetrics() const { return metrics_; }

  // Calls Collect of every collector in registration order, one after the
  // other, with one Scrape that they share, and adds the self metrics when
  // they are on.
  void Collect(prom::MetricSink& sink) const;

  // One scrape: Collect into a sink of its own, validated and ordered.
  prom::Gathered Gather() const;

 private:
  struct SelfMetrics {
    prom::DescPtr duration;
    prom::DescPtr success;
    prom::DescPtr collections;
    prom::DescPtr buildInfo;
    std::vector<std::string> buildLabels;  // version, revision, netclass_source
  };

  static std::optional<SelfMetrics> NewSelfMetrics(std::optional<BuildInfo> info);
  void CollectWithSelfMetrics(const SelfMetrics& self, collectors::Scrape& scrape,
                              prom::MetricSink& sink) const;

  // Fixed after construction.
  const std::vector<NamedCollector> metrics_;
  const std::optional<SelfMetrics> self_;
  const std::shared_ptr<const collectors::DeviceFilter> filter_;

  // Samples of the latest scrape: the next one reserves room for them at once,
  // rather than growing its vector by doubling through tens of megabytes.
  mutable std::atomic<size_t> lastSampleCount_{0};
  mutable std::atomic<uint64_t> collections_{0};  // Collect calls since construction
  mutable std::atomic<size_t> lastLinkCount_{0};  // links of the latest link dump
};

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_REGISTRY_H_
