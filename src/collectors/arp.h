// arpCollector: the number of IPv4 neighbour (ARP) entries per device, from an
// rtnetlink neighbour dump per scrape, as the gauge node_arp_entries{device}.
//
// Entries of every state count except those marked NUD_NOARP. Each distinct
// interface index is named from the scrape's link dump, or, for a device the
// dump does not have, looked up once per scrape over the collector's own
// socket; an entry whose look-up fails (its interface vanished) is dropped
// silently, and so is one of a device the filter does not keep. A failed dump is logged as "could
// not get ARP entries", reported to the sink, and the scrape carries no samples
// from this collector.
//
// Thread-safety: Collect may run for several scrapes at once; the fields are
// fixed after construction. The filter is read at every scrape, so it may be
// given its patterns after construction, as long as that happens before the
// first scrape.
#ifndef CORVANE_COLLECTORS_ARP_H_
#define CORVANE_COLLECTORS_ARP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "collectors/device_filter.h"
#include "collectors/scrape.h"
#include "kernel/neighbours.h"
#include "kernel/netlink.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/metric.h"
#include "util/result.h"

namespace corvane::collectors {

// Opens the rtnetlink connection of one scrape: the kernel's, or a failure in tests.
using RtnlOpener = std::function<util::Result<kernel::RtnlConn>()>;

class ArpCollector : public Collector {
 public:
  // Examines `procRoot` (logging "failed to open procfs" when it is unusable;
  // scrapes do not depend on it) and builds the descriptor. A null filter keeps
  // every device.
  explicit ArpCollector(const std::string& procRoot = "/proc",
                        const logger::CollectorLogger& logger = logger::DefaultCollectorLogger(),
                        RtnlOpener openConn = kernel::RtnlConn::Open,
                        std::shared_ptr<const DeviceFilter> filter = nullptr);

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 protected:
  // Called on its own, it dumps the links over a connection it opens.
  Scrape OwnScrape() const override;

 private:
  friend class ArpCollectorTestPeer;

  // Interface name -> number of counted IPv4 entries, for one scrape, over
  // `conn`; the names from `links` (the scrape's link dump) where it has them.
  util::Result<std::map<std::string, uint32_t>> GetTotalArpEntriesRtnl(
      kernel::RtnlConn& conn, const kernel::LinkDump* links = nullptr) const;

  // Fixed after construction.
  std::optional<std::string> fs_;
  prom::DescPtr entries_;
  const logger::CollectorLogger& logger_;
  const RtnlOpener openConn_;
  const std::shared_ptr<const DeviceFilter> filter_;  // never null
};

// The counting step over a dump already read: `lookUp` resolves an interface
// index to its name, or fails. Each index is looked up at most once, even when
// all its entries are then skipped; only devices that `filter` keeps are counted.
using LinkNameLookUp = std::function<util::Result<std::string>(int32_t index)>;
std::map<std::string, uint32_t> CountArpEntries(std::span<const kernel::NeighMessage> neighbours,
                                                const LinkNameLookUp& lookUp,
                                                const DeviceFilter& filter = DeviceFilter());

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_ARP_H_
