// NetDevCollector: the traffic and error counters of every network device, from
// one rtnetlink link dump per scrape, as the seventeen counter families
// node_network_<statistic>_total with the label `device`.
//
// The dump (the scrape's one link dump, shared with the other collectors) has
// twenty-four counters per device, renamed and summed into the older names by
// `legacy`. Collect emits what `legacy` makes of getNetDevStats(),
// but sums straight from the dump, with the sums `legacy` itself defines, so a
// scrape builds no per-device maps. Descriptors are built on first use and cached for the
// life of the process. The dump lists every device; one the filter does not keep
// is passed over before anything is built for it. A failed dump is logged as
// "couldn't get netstats", reported to the sink, and the scrape carries no device
// statistics.
//
// Thread-safety: Collect may run for several scrapes at once; the descriptor
// cache has its own lock and everything else is fixed after construction. The
// filter is read at every scrape, so it may be given its patterns after
// construction, as long as that happens before the first scrape.
#ifndef CORVANE_COLLECTORS_NETDEV_H_
#define CORVANE_COLLECTORS_NETDEV_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/device_filter.h"
#include "collectors/scrape.h"
#include "kernel/link_messages.h"
#include "logger/collector_logger.h"
#include "prom/desc_cache.h"
#include "prom/metric.h"
#include "util/result.h"

namespace corvane::collectors {

// Statistic name -> counter, for one device.
using DeviceStats = std::map<std::string, uint64_t, std::less<>>;
// Device name -> statistic name -> counter, for one scrape.
using NetDevStats = std::map<std::string, DeviceStats>;

// Where the link messages come from when the collector is called on its own:
// the kernel's link dump, or a fixture in tests. In a scrape of several
// collectors they come from the scrape's one link dump.
using LinkSource = std::function<util::Result<std::vector<kernel::LinkMessage>>()>;

// The statistic names of the dump's counters, in the kernel's order.
extern const std::array<std::string_view, kernel::kLinkCounterCount> kLinkStatisticNames;

class NetDevCollector : public Collector {
 public:
  // A null filter keeps every device.
  explicit NetDevCollector(const logger::CollectorLogger& logger = logger::DefaultCollectorLogger(),
                           LinkSource links = kernel::DumpLinks,
                           std::shared_ptr<const DeviceFilter> filter = nullptr);

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

  // Renames and sums one device's statistics into the older names, in place.
  static void Legacy(DeviceStats& stats);

 protected:
  // Called on its own, it reads the links from its own source.
  Scrape OwnScrape() const override;

 private:
  // Tests drive the steps of Collect one by one.
  friend class NetDevCollectorTestPeer;

  // The cached descriptor of one statistic; built on first use with these labels.
  prom::DescPtr MetricDesc(std::string_view name, const std::vector<std::string>& labelNames);

  // The link dump: the statistics of every device, or the dump's failure.
  util::Result<NetDevStats> GetNetDevStats() const { return NetlinkStats(); }
  util::Result<NetDevStats> NetlinkStats() const;

  // The statistics of the usable, kept links; later links of the same name win.
  NetDevStats ParseNetlinkStats(std::span<const kernel::LinkMessage> linkMessages) const;

  size_t CachedDescriptors() const { return metricDescs_.Size(); }

  // Fixed after construction.
  const std::string subsystem_ = "network";
  // Guarded by its own lock.
  prom::DescCache metricDescs_;
  // Fixed after construction.
  const logger::CollectorLogger& logger_;
  const LinkSource links_;
  const std::shared_ptr<const DeviceFilter> filter_;  // never null
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_NETDEV_H_
