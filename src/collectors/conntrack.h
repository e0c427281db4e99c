// conntrackCollector: the size and limit of the netfilter connection-tracking
// table and its statistics summed over all CPUs, as up to ten gauges
// node_nf_conntrack_*.
//
// Where connection tracking is not loaded its files are missing: that is logged
// at debug level only and the scrape of this collector goes on or ends quietly.
// Any other failure logs "failed to retrieve conntrack stats" and ends it;
// gauges already emitted stay. Descriptors are built once, at construction, and
// only read afterwards, so Collect may run for several scrapes at once.
#ifndef CORVANE_COLLECTORS_CONNTRACK_H_
#define CORVANE_COLLECTORS_CONNTRACK_H_

#include <string>

#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "util/result.h"

namespace corvane::collectors {

class conntrackCollector : public prom::Metric {
 public:
  explicit conntrackCollector(
      std::string procRoot = "/proc",
      const logger::CollectorLogger& logger = logger::DefaultCollectorLogger());

  void Collect(prom::MetricSink& sink) override;

 private:
  // Success (the scrape goes on) for a missing file however wrapped, logged at
  // debug level; otherwise logs the failure and returns it.
  util::Result<void> handleErr(const util::Error& err) const;

  // Fixed after construction.
  const std::string procRoot_;
  const prom::DescPtr current;
  const prom::DescPtr limit;
  const prom::DescPtr found;
  const prom::DescPtr invalid;
  const prom::DescPtr ignore;
  const prom::DescPtr insert;
  const prom::DescPtr insertFailed;
  const prom::DescPtr drop;
  const prom::DescPtr earlyDrop;
  const prom::DescPtr searchRestart;
  const logger::CollectorLogger& logger;
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_CONNTRACK_H_
