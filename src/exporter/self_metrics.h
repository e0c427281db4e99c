// SelfMetrics: the metrics the service gives about itself when they are on.
//
// Every scrape carries, beside what the collectors sent:
//   corvane_scrape_collector_duration_seconds{collector}  wall time of each
//   corvane_scrape_collector_success{collector}           1, or 0 if it reported a failure
//   corvane_scrape_duration_seconds                       the whole collection's wall time
//   corvane_scrape_collections_total                      collections so far, this one included
//   corvane_http_requests_total{path,code}                answers, by route and status
//   corvane_build_info{version,revision,netclass_source}     1
//   process_cpu_seconds_total, process_resident_memory_bytes,
//   process_virtual_memory_bytes, process_open_fds, process_max_fds,
//   process_start_time_seconds                            as every client library names them
// A process figure that cannot be read leaves the process families out of
// that scrape, with one collector log line.
//
// Thread-safety: Collect may run for several scrapes at once; everything is
// fixed after construction.
#ifndef CORVANE_EXPORTER_SELF_METRICS_H_
#define CORVANE_EXPORTER_SELF_METRICS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "server/request_counts.h"

namespace corvane::exporter {

// The labels of corvane_build_info.
struct BuildInfo {
  std::string version;
  std::string revision;
  std::string netclassSource;  // where the class attributes come from ("netlink", "sysfs")
};

// How one collector did in a scrape.
struct CollectorOutcome {
  std::string_view name;
  double seconds;
  bool failed;
};

class SelfMetrics {
 public:
  // `requests` (may be null: no corvane_http_requests_total) is what the HTTP
  // server counts; the process figures are read below `procRoot`.
  SelfMetrics(BuildInfo build, std::shared_ptr<const server::RequestCounts> requests,
              std::string procRoot = "/proc",
              const logger::CollectorLogger& logger = logger::DefaultCollectorLogger());

  // Sends the figures of one scrape.
  void Collect(std::span<const CollectorOutcome> collectors, double scrapeSeconds,
               uint64_t collections, prom::MetricSink& sink) const;

 private:
  void CollectProcess(prom::MetricSink& sink) const;

  // Fixed after construction.
  const std::shared_ptr<const server::RequestCounts> requests_;
  const std::string procRoot_;
  const logger::CollectorLogger& logger_;
  const std::vector<std::string> buildLabels_;  // version, revision, netclass_source
  prom::DescPtr duration_, success_, scrapeDuration_, collections_, requestsTotal_, buildInfo_;
  prom::DescPtr cpu_, resident_, virtual_, openFds_, maxFds_, startTime_;
};

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_SELF_METRICS_H_
