// LinkCollector: what kind of device each network device is and what it
// belongs to, from the scrape's one link dump (no system call of its own):
//   node_network_link_info{device,kind,master} (1): IFLA_INFO_KIND ("veth",
//     "bridge", "bond", ...; empty for a physical device) and the name of
//     IFLA_MASTER's device (empty when none);
//   node_bridge_port_state{bridge,port}: a bridge port's spanning-tree state,
//     0 disabled, 1 listening, 2 learning, 3 forwarding, 4 blocking;
//   node_bonding_slaves{master}, node_bonding_active{master}: a bond's
//     members, and those whose MII status is up;
//   node_bonding_slave_backup{master,slave} (1 backup, 0 active),
//     node_bonding_slave_mii_up{master,slave} and
//     node_bonding_slave_link_failures_total{master,slave} per member.
//
// Every device the filter keeps is reported; a bond is one of kind "bond"
// that the filter keeps, or the master of a member it keeps, and its counts
// are of the members the filter keeps. A member whose data cannot be decoded
// is left out: one error record per scrape with the number of such devices
// and the first cause, and a failure reported to the sink. A failed link
// dump is logged at error and reported.
//
// Thread-safety: Collect may run for several scrapes at once; everything is
// fixed after construction.
#ifndef CORVANE_COLLECTORS_LINK_H_
#define CORVANE_COLLECTORS_LINK_H_

#include <memory>

#include "collectors/device_filter.h"
#include "collectors/scrape.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/metric.h"

namespace corvane::collectors {

class LinkCollector : public Collector {
 public:
  // A null filter keeps every device.
  explicit LinkCollector(const logger::CollectorLogger& logger = logger::DefaultCollectorLogger(),
                         std::shared_ptr<const DeviceFilter> filter = nullptr);

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 private:
  // Fixed after construction.
  const logger::CollectorLogger& logger_;
  const std::shared_ptr<const DeviceFilter> filter_;  // never null
  prom::DescPtr infoDesc_;
  prom::DescPtr portStateDesc_;
  prom::DescPtr slavesDesc_;
  prom::DescPtr activeDesc_;
  prom::DescPtr backupDesc_;
  prom::DescPtr miiUpDesc_;
  prom::DescPtr failuresDesc_;
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_LINK_H_
