// QdiscCollector: the statistics of every visible queueing discipline (what
// plain `tc -s qdisc show` lists), from one rtnetlink qdisc dump per scrape,
// with the labels `device`, `kind`, `handle` and `parent` (the last two as tc
// prints them: "1:", "root", "ffff:fff1"), so that the children of one `mq`
// stay distinct series: the counters node_qdisc_{bytes,packets,drops,
// requeues,overlimits}_total and the gauges node_qdisc_current_queue_length
// (packets) and node_qdisc_backlog_bytes.
//
// The drops, requeues and overlimits are 32 bits wide in the kernel and are
// reported as it gives them, so they wrap; so is the packet count of a kernel
// too old to send TCA_STATS_PKT64. A discipline whose message lacks a value
// (the older TCA_STATS has no requeues) has no sample of it.
//
// Devices are named from the scrape's link dump; the index of a device made
// after that dump is looked up once per scrape (over a second connection,
// opened only then, since the first is busy with the dump), so that a new
// device is reported at once instead of a scrape later; a look-up that fails
// (the device went away) passes its disciplines over. A device the filter
// does not keep is passed over before its attributes are decoded. A
// discipline sent twice (a dump that raced with changes) is reported once. A
// failed dump, or a malformed message, logs "could not get qdiscs", is
// reported to the sink and the scrape carries no samples from this collector.
//
// Thread-safety: Collect may run for several scrapes at once; the fields are
// fixed after construction but for a size hint, read and written relaxed.
#ifndef CORVANE_COLLECTORS_QDISC_H_
#define CORVANE_COLLECTORS_QDISC_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "collectors/arp.h"
#include "collectors/device_filter.h"
#include "collectors/scrape.h"
#include "kernel/link_messages.h"
#include "kernel/netlink.h"
#include "kernel/qdisc.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "util/result.h"

namespace corvane::collectors {

class QdiscCollector : public Collector {
 public:
  // A null filter keeps every device.
  explicit QdiscCollector(const logger::CollectorLogger& logger = logger::DefaultCollectorLogger(),
                          RtnlOpener openConn = kernel::RtnlConn::Open,
                          std::shared_ptr<const DeviceFilter> filter = nullptr);

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 protected:
  // Called on its own, it dumps the links over a connection it opens.
  Scrape OwnScrape() const override;

 private:
  // The samples of one discipline, with these label values.
  void Send(prom::MetricSink& sink, std::span<const std::string_view> labels,
            const kernel::QdiscStats& stats) const;

  // Fixed after construction.
  const logger::CollectorLogger& logger_;
  const RtnlOpener openConn_;
  const std::shared_ptr<const DeviceFilter> filter_;  // never null
  const prom::DescPtr bytes_;
  const prom::DescPtr packets_;
  const prom::DescPtr drops_;
  const prom::DescPtr requeues_;
  const prom::DescPtr overlimits_;
  const prom::DescPtr queueLength_;
  const prom::DescPtr backlogBytes_;
  // The last dump's size, to reserve room for the next; only a hint.
  std::atomic<size_t> lastCount_{0};
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_QDISC_H_
