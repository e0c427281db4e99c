// NetClassCollector: the attributes of every network device under
// <sys>/class/net, as node_network_up, node_network_info and one metric per
// numeric attribute (node_network_mtu_bytes, node_network_speed_bytes, ...).
//
// The sys root is examined once, at construction; a root that is missing or not
// a directory silences the collector for the life of the process. At each scrape
// the devices are listed and read afresh; on a host with many devices they are
// read in parallel, with the scrape's own thread taking part, and the result and
// the log are the same as when read one after the other. The files are read
// as the reader says (batched through io_uring, or plain calls); when a ring
// fails, the rest of that scrape is read with plain calls, and the outcome is
// the same either way. A device the filter
// does not keep is dropped from the listing, so nothing under its directory is
// ever opened. A device that cannot be read is left out; when it was not
// going away (its files gone, ENODEV, ENXIO: proven silent under churn) but
// failed otherwise (out of descriptors or memory, EIO), the scrape also logs
// one error line with the cause and the number of devices it hit, and reports
// the failure to the sink. A class/net that is missing or forbidden gives no
// metrics and logs only at debug level. Any other failure to list the devices
// is logged at error level and reported to the sink.
//
// Thread-safety: Collect may run for several scrapes at once. The descriptor
// cache has its own lock; every other field is fixed after construction. The
// filter and the reader are read at every scrape, so they may be set after
// construction, as long as that happens before the first scrape.
#ifndef CORVANE_COLLECTORS_NETCLASS_H_
#define CORVANE_COLLECTORS_NETCLASS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collectors/device_filter.h"
#include "collectors/fork_join.h"
#include "collectors/scrape.h"
#include "kernel/class_net.h"
#include "logger/collector_logger.h"
#include "prom/desc.h"
#include "prom/desc_cache.h"
#include "prom/metric.h"
#include "util/result.h"

namespace corvane::collectors {

class NetClassCollector : public Collector {
 public:
  // Devices are read in parallel from this many on; fewer are read on the
  // scrape's thread alone.
  static constexpr size_t kParallelFrom = 32;

  // A null filter keeps every device; a null reader reads with plain calls.
  explicit NetClassCollector(
      std::string sysRoot = "/sys",
      const logger::CollectorLogger& logger = logger::DefaultCollectorLogger(),
      std::shared_ptr<const DeviceFilter> filter = nullptr,
      std::shared_ptr<const kernel::SysfsReader> reader = nullptr);

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 private:
  // Tests drive the steps of Collect one by one.
  friend class NetClassCollectorTestPeer;

  // Emits every metric of one scrape; a failure to list the devices that is not
  // a missing or forbidden class/net comes back as
  // "could not get net class info: %w".
  util::Result<void> NetClassSysfsUpdate(prom::MetricSink& sink);

  // Devices that could not be read for a cause other than their going away
  // (EMFILE, ENOMEM, EIO, ...), and the first such cause.
  struct DeviceFailures {
    size_t devices = 0;
    std::optional<util::Error> first;
  };

  // Every kept device that could be read, by name; fails, with the reader's
  // error unchanged, only when the devices cannot be listed. Counts into
  // `failures`, when given, the devices left out for a cause other than
  // their going away.
  util::Result<std::map<std::string, kernel::InterfaceAttributes>> GetNetClassInfo(
      DeviceFailures* failures = nullptr);

  // The cached descriptor of node_network_<property>.
  prom::DescPtr GetFieldDesc(std::string_view property);

  // Emits node_network_<property>{device} when `value` is present.
  void PushMetric(prom::MetricSink& sink, std::string_view property, std::optional<int64_t> value,
                  prom::ValueType type, const std::string& device);

  // The examined root; empty when the examination failed.
  const std::string& Fs() const { return fs_; }
  size_t CachedDescs() const { return metricDescs_.Size(); }

  void EmitDevice(prom::MetricSink& sink, const kernel::InterfaceAttributes& attrs);

  // Fixed after construction.
  std::string fs_;
  const std::string subsystem_ = "network";
  const logger::CollectorLogger& logger_;
  const std::shared_ptr<const DeviceFilter> filter_;         // never null
  const std::shared_ptr<const kernel::SysfsReader> reader_;  // never null
  prom::DescPtr upDesc_;
  prom::DescPtr infoDesc_;

  prom::DescCache metricDescs_;  // has its own lock
  ForkJoin readers_;
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_NETCLASS_H_
