// EthtoolCollector: what each network device's driver says of itself, per
// device the filter keeps:
//   node_ethtool_info{device,driver,version,firmware_version,bus_info} (1),
//     from ETHTOOL_GDRVINFO;
//   node_ethtool_<statistic>{device}, untyped, one family per driver
//     statistic (ETHTOOL_GSTRINGS, ETHTOOL_GSTATS) whose whole name the
//     statistic filter keeps, the name made a metric name by SanitizeStatName;
//   node_ethtool_std_<group>_<statistic>{device}, untyped, the standard
//     statistics of the ethtool netlink interface (eth-phy, eth-mac,
//     eth-ctrl, rmon) that the driver sets, the kernel's names in snake case,
//     and the RMON histograms as node_ethtool_std_rmon_{rx,tx}_packets
//     {device,range} with range "low-high" in octets (high empty for the
//     open last bucket).
//
// Device names come from the scrape's link dump. The names of a device's
// statistics, and what the filter and the sanitising made of them, are kept
// across scrapes, keyed by interface index, and fetched again when the
// device's driver or the count that GSTATS answers changes; entries of
// devices no longer in the dump are dropped after each scrape. Names that
// the collector serves itself ("info", and everything from "std_") are
// reserved: a driver statistic that would take one is skipped. Two driver
// statistics of one device that meet in one metric name keep the first, with
// one info record when the names are fetched.
//
// A device whose driver has no driver information (loopback) or no
// statistics is passed over quietly, as is one that goes away while it is
// read (ENODEV, ENXIO, ENOENT). Any other failure of a device counts: one
// error record "couldn't read driver statistics" per scrape, with the number
// of such devices and the first cause, and a failure reported to the sink. A
// failed link dump or socket, and a failed standard statistics dump, are
// logged at error and reported; a kernel without ethtool netlink is noted at
// debug.
//
// Thread-safety: Collect may run for several scrapes at once: the name cache
// and the descriptor caches have their own locks, everything else is fixed
// after construction.
#ifndef CORVANE_COLLECTORS_ETHTOOL_H_
#define CORVANE_COLLECTORS_ETHTOOL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collectors/device_filter.h"
#include "collectors/scrape.h"
#include "kernel/ethtool_stats.h"
#include "kernel/ethtool_stats_std.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/desc_cache.h"
#include "prom/metric.h"
#include "util/mutex.h"

namespace corvane::collectors {

// A driver statistic's name as a metric name's last part: lower-cased, every
// byte outside [a-z0-9_] turned into '_', runs of '_' joined into one.
std::string SanitizeStatName(std::string_view name);

// A camel-case name in snake case: "FramesTransmittedOK" is
// "frames_transmitted_ok", "etherStatsUndersizePkts" is
// "ether_stats_undersize_pkts", "MACControlFramesReceived" is
// "mac_control_frames_received".
std::string SnakeCase(std::string_view camel);

// What becomes of one device's statistic names.
struct StatPlan {
  struct Kept {
    uint32_t index = 0;  // in GSTATS's values
    std::string metric;  // SanitizeStatName of the name
  };
  std::vector<Kept> kept;
  // Names whose metric name an earlier name of the device took.
  std::vector<std::string> collisions;
  // Names whose metric name is one the collector serves itself.
  std::vector<std::string> reserved;
};

// Applies `filter` (whole names, before sanitising), the reserved names and
// the first-wins rule to one device's names, in their order.
StatPlan PlanStatistics(std::span<const std::string> names, const DeviceFilter& filter);

class EthtoolCollector : public Collector {
 public:
  using StandardStatsSource = std::function<kernel::StandardStatsDump()>;

  // `include` and `exclude` (RE2, whole names; empty: not set) choose the
  // driver statistics; patterns that do not compile choose none, with an
  // error record. A null device filter keeps every device.
  EthtoolCollector(
      const logger::CollectorLogger& logger, std::shared_ptr<const DeviceFilter> devices,
      std::string_view include, std::string_view exclude,
      StandardStatsSource standardStats = [] { return kernel::DumpStandardStats(); });

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 private:
  friend class EthtoolCollectorTestPeer;

  // A device's statistics as the cache keeps them: the driver and count they
  // were fetched for, and the descriptor of each kept one.
  struct DevicePlan {
    std::string driver;
    uint32_t count = 0;
    struct Kept {
      uint32_t index = 0;
      prom::DescPtr desc;
    };
    std::vector<Kept> kept;
  };
  using PlanPtr = std::shared_ptr<const DevicePlan>;

  // Devices left out for a cause other than their going away, and the first cause.
  struct Failures {
    size_t devices = 0;
    std::optional<util::Error> first;
  };

  void ReadDrivers(Scrape& scrape, std::span<const kernel::LinkMessage> links,
                   prom::MetricSink& sink);
  util::Result<void> ReadDevice(kernel::EthtoolIoctl& io, const kernel::LinkMessage& link,
                                std::vector<uint64_t>& values, prom::MetricSink& sink);
  // Fetches and plans a device's names; a count change comes back as its error.
  util::Result<PlanPtr> FetchPlan(kernel::EthtoolIoctl& io, const kernel::LinkMessage& link,
                                  const std::string& driver);
  void ReadStandardStats(Scrape& scrape, prom::MetricSink& sink);
  void SendBuckets(prom::MetricSink& sink, const prom::DescPtr& desc, std::string_view device,
                   std::span<const kernel::HistogramBucket> buckets);

  // The cached plan of this index when it was made for `driver`; null otherwise.
  PlanPtr CachedPlan(int32_t index, std::string_view driver);
  void StorePlan(int32_t index, PlanPtr plan);
  // Drops the plans of indices not in `links`.
  void DropGonePlans(std::span<const kernel::LinkMessage> links);

  prom::DescPtr DriverStatDesc(std::string_view metric);
  prom::DescPtr StandardStatDesc(std::string_view group, std::string_view name);
  prom::DescPtr HistogramDesc(std::string_view group, std::string_view direction);

  // Fixed after construction.
  const logger::CollectorLogger& logger_;
  const std::shared_ptr<const DeviceFilter> devices_;  // never null
  std::optional<DeviceFilter> statistics_;             // none: the patterns did not compile
  const StandardStatsSource standardStats_;
  prom::DescPtr infoDesc_;

  prom::DescCache driverDescs_;    // has its own lock
  prom::DescCache standardDescs_;  // has its own lock
  util::Mutex mu_;
  std::unordered_map<int32_t, PlanPtr> plans_ GUARDED_BY(mu_);
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_ETHTOOL_H_
