// conntrackCollector: the size and limit of the netfilter connection-tracking
// table and its statistics summed over all CPUs, as up to ten gauges
// node_nf_conntrack_*.
//
// Where connection tracking is not loaded its files are missing: that is logged
// at debug level only and the scrape of this collector goes on or ends quietly.
// Any other failure logs "failed to retrieve conntrack stats", is reported to the
// sink and ends it; gauges already emitted stay. Descriptors are built once, at construction, and
// only read afterwards, so Collect may run for several scrapes at once.
#ifndef CORVANE_COLLECTORS_CONNTRACK_H_
#define CORVANE_COLLECTORS_CONNTRACK_H_

#include <string>

#include "collectors/scrape.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "util/result.h"

namespace corvane::collectors {

class ConntrackCollector : public Collector {
 public:
  explicit ConntrackCollector(
      std::string procRoot = "/proc",
      const logger::CollectorLogger& logger = logger::DefaultCollectorLogger());

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 private:
  // Success (the scrape goes on) for a missing file however wrapped, logged at
  // debug level; otherwise logs the failure, reports it to the sink and returns it.
  util::Result<void> HandleErr(const util::Error& err, prom::MetricSink& sink) const;

  // Fixed after construction.
  const std::string procRoot_;
  const prom::DescPtr current_;
  const prom::DescPtr limit_;
  const prom::DescPtr found_;
  const prom::DescPtr invalid_;
  const prom::DescPtr ignore_;
  const prom::DescPtr insert_;
  const prom::DescPtr insertFailed_;
  const prom::DescPtr drop_;
  const prom::DescPtr earlyDrop_;
  const prom::DescPtr searchRestart_;
  const logger::CollectorLogger& logger_;
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_CONNTRACK_H_
