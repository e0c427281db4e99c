// SoftnetCollector: the receive backlog statistics of every online CPU, from
// /proc/net/softnet_stat, with the label `cpu`: the counters
// node_softnet_{processed,dropped,times_squeezed,received_rps,flow_limit_count}_total
// and the gauge node_softnet_backlog_len.
//
// The file is read afresh at every scrape. The counters are 32 bits wide in
// the kernel and are reported as it gives them, so they wrap (rate() takes a
// wrap for a reset). The flow limit count and the backlog length come only
// from kernels whose lines have those columns. A missing file (in a proc root
// that is there) is logged at debug level and emits nothing; any other failure
// (a malformed line, whose failure text names the file and the line) logs
// "failed to read softnet statistics", is reported to the sink and emits
// nothing.
//
// Thread-safety: Collect may run for several scrapes at once; everything is
// fixed after construction.
#ifndef CORVANE_COLLECTORS_SOFTNET_H_
#define CORVANE_COLLECTORS_SOFTNET_H_

#include <string>

#include "collectors/scrape.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/metric.h"

namespace corvane::collectors {

class SoftnetCollector : public Collector {
 public:
  explicit SoftnetCollector(std::string procRoot = "/proc", const logger::CollectorLogger& logger =
                                                                logger::DefaultCollectorLogger());

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 private:
  // Fixed after construction.
  const std::string procRoot_;
  const logger::CollectorLogger& logger_;
  const prom::DescPtr processed_;
  const prom::DescPtr dropped_;
  const prom::DescPtr timesSqueezed_;
  const prom::DescPtr receivedRps_;
  const prom::DescPtr flowLimitCount_;
  const prom::DescPtr backlogLen_;
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_SOFTNET_H_
