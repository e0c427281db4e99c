// NetClassCollector: the class attributes of every network device (what
// <sys>/class/net/<device>/ shows), as node_network_up, node_network_info and
// one metric per numeric attribute (node_network_mtu_bytes,
// node_network_speed_bytes, ...).
//
// Two sources give the same metrics:
//  - netlink (the service's): the scrape's one link dump, one ethtool link
//    modes dump for speed and duplex (over a connection kept from scrape to
//    scrape, KernelLinkModes), and the three files no dump carries
//    (addr_assign_type, name_assign_type, dev_id) from sysfs, kept from scrape
//    to scrape until the kernel announces a change of the device
//    (SysfsOnlyFiles). The records are built as kernel::BuildInterfaceAttributes
//    builds them, equal to what the sysfs reader gives. A device the filter
//    does not keep is decoded no further than its name, and none of its files
//    is opened. A failed link dump is logged at error level and reported to
//    the sink; with no sys root, or class/net missing or forbidden, the
//    devices are still reported, without the three.
//  - sysfs: every device of the class/net listing, every attribute file read
//    afresh at each scrape (kernel::ReadClassNetDevice), the design's reader.
//    The sys root is examined once, at construction; a root that is missing
//    or not a directory silences it for the life of the process. A device the
//    filter does not keep is dropped from the listing, so nothing under its
//    directory is ever opened. On a host with many devices they are read in
//    parallel, with the scrape's own thread taking part, and the result and
//    the log are the same as when read one after the other. A class/net that
//    is missing or forbidden gives no metrics and logs only at debug level;
//    any other failure to list the devices is logged at error level and
//    reported to the sink.
// Either way, a device that cannot be read is left out; when it was not going
// away (its files gone, ENODEV, ENXIO: proven silent under churn) but failed
// otherwise (out of descriptors or memory, EIO), the scrape also logs one
// error line with the cause and the number of devices it hit, and reports the
// failure to the sink. Devices are emitted in the byte order of their names.
//
// Thread-safety: Collect may run for several scrapes at once. The descriptor
// cache and the sysfs-only files have locks of their own; every other field is
// fixed after construction. The filter is read at every scrape, so it may be
// set after construction, as long as that happens before the first scrape.
#ifndef CORVANE_COLLECTORS_NETCLASS_H_
#define CORVANE_COLLECTORS_NETCLASS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/device_filter.h"
#include "collectors/fork_join.h"
#include "collectors/scrape.h"
#include "collectors/sysfs_only_files.h"
#include "kernel/class_net.h"
#include "kernel/ethtool_link_modes.h"
#include "kernel/genetlink.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/desc_cache.h"
#include "prom/metric.h"
#include "util/result.h"

namespace corvane::collectors {

// Where the class attributes come from.
enum class NetClassSource { kNetlink, kSysfs };

// "netlink" or "sysfs".
std::string_view NetClassSourceName(NetClassSource source);

// The source of that name, if there is one.
std::optional<NetClassSource> NetClassSourceNamed(std::string_view name);

// The kernel's ethtool link modes dump, over a generic netlink connection and
// a family resolved once and kept for the next dumps; a failed dump starts
// afresh the next time, and a dump asked for while another runs has a
// connection of its own. Thread-safe.
std::function<kernel::LinkModesDump()> KernelLinkModes();

// The ethtool link modes dump of another namespace, over its scrape's socket.
kernel::LinkModesDump NetnsLinkModes(Scrape& scrape);

// What the netlink source reads besides sysfs: the kernel's, unless a test
// hands in crafted replies.
struct NetlinkClassSources {
  // The link dump when the collector is called on its own; in a scrape of
  // several collectors the links come from the scrape's one dump.
  LinkDumper links = DumpKernelLinks;
  // The ethtool link modes dump.
  std::function<kernel::LinkModesDump()> linkModes = KernelLinkModes();
  // The announcements of link changes that the sysfs-only files are kept by.
  SysfsOnlyFiles::ChangeFeed changes = SysfsOnlyFiles::KernelChanges();
};

class NetClassCollector : public Collector {
 public:
  // Devices are read in parallel from this many on (sysfs source); fewer are
  // read on the scrape's thread alone.
  static constexpr size_t kParallelFrom = 32;

  // A null filter keeps every device.
  explicit NetClassCollector(
      std::string sysRoot = "/sys",
      const logger::CollectorLogger& logger = logger::DefaultCollectorLogger(),
      std::shared_ptr<const DeviceFilter> filter = nullptr,
      NetClassSource source = NetClassSource::kNetlink, NetlinkClassSources netlink = {});

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 protected:
  // Called on its own, the netlink source dumps the links from its own source.
  Scrape OwnScrape() const override;

 private:
  // Tests drive the steps of Collect one by one.
  friend class NetClassCollectorTestPeer;

  // Devices that could not be read for a cause other than their going away
  // (EMFILE, ENOMEM, EIO, ...), and the first such cause.
  struct DeviceFailures {
    size_t devices = 0;
    std::optional<util::Error> first;

    // Counts `e` unless it says that the device was going away.
    void Count(const util::Error& e);
  };

  // Sysfs source: emits every metric of one scrape; a failure to list the
  // devices that is not a missing or forbidden class/net comes back as
  // "could not get net class info: %w".
  util::Result<void> NetClassSysfsUpdate(prom::MetricSink& sink);

  // Sysfs source: every kept device that could be read, by name; fails, with
  // the reader's error unchanged, only when the devices cannot be listed.
  // Counts into `failures`, when given, the devices left out for a cause
  // other than their going away.
  util::Result<std::map<std::string, kernel::InterfaceAttributes>> GetNetClassInfo(
      DeviceFailures* failures = nullptr);

  // Netlink source: the records of the scrape's kept links, in name order;
  // fails with the link dump's failure.
  util::Result<std::vector<kernel::InterfaceAttributes>> GetNetlinkClassInfo(
      Scrape& scrape, DeviceFailures* failures = nullptr);

  // The kept links of a dump, in name order, one per name (the last dumped).
  std::vector<const kernel::LinkMessage*> KeptLinks(
      std::span<const kernel::LinkMessage> links) const;

  // The files of `link` that the dumps did not give this time (flags without
  // IFLA_ALLMULTI, speed and duplex the ethtool dump lacks), read into `files`.
  util::Result<void> ReadMissingFiles(const kernel::LinkMessage& link,
                                      const kernel::LinkModesDump& modes,
                                      std::optional<kernel::ClassNetDir>& dir,
                                      kernel::SysfsDeviceFiles* files) const;

  // The cached descriptor of node_network_<property>.
  prom::DescPtr GetFieldDesc(std::string_view property);

  // Logs and reports the devices left out for another cause than going away.
  void ReportDeviceFailures(const DeviceFailures& failures, prom::MetricSink& sink) const;

  // The examined root; empty when the examination failed.
  const std::string& Fs() const { return fs_; }
  size_t CachedDescs() const { return metricDescs_.Size(); }

  // The descriptors of the numeric properties, looked up at their first use
  // in a scrape.
  using PropertyDescs = std::array<prom::DescPtr, 17>;

  // Emits node_network_up, node_network_info and every property present.
  void EmitDevice(prom::MetricSink& sink, const kernel::InterfaceAttributes& attrs,
                  PropertyDescs& descs);

  // Fixed after construction.
  std::string fs_;
  const std::string subsystem_ = "network";
  const logger::CollectorLogger& logger_;
  const std::shared_ptr<const DeviceFilter> filter_;  // never null
  const NetClassSource source_;
  const LinkDumper links_;
  const std::function<kernel::LinkModesDump()> linkModes_;
  prom::DescPtr upDesc_;
  prom::DescPtr infoDesc_;

  prom::DescCache metricDescs_;  // has its own lock
  SysfsOnlyFiles sysfsOnly_;     // has its own lock; netlink source only
  ForkJoin readers_;             // sysfs source only; no thread until first used
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_NETCLASS_H_
