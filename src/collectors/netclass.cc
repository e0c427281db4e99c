#include "collectors/netclass.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "collectors/send.h"

namespace corvane::collectors {
namespace {

constexpr std::string_view kNamespace = "node";

// Helper threads for reading devices: the other cores, two at most. Threads
// opening sysfs files at once meet on the kernel's locks, counters and slab
// pools, so every one adds CPU: a third helper took a fifth off a 2001-device
// scrape's time for 2% more CPU.
unsigned ReaderHelpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores - 1, 2u);
}

// A device unregistered while it was read: its files gone (ENOENT), or the
// reader's verdict that it is going away (ENODEV, ENXIO). Proven silent under
// churn, so it stays at debug level.
bool IsDeviceGoing(const util::Error& e) {
  return util::IsNotExist(e) || e.Is(std::errc::no_such_device) ||
         e.Is(std::errc::no_such_device_or_address);
}

}  // namespace

NetClassCollector::NetClassCollector(std::string sysRoot, const logger::CollectorLogger& logger,
                                     std::shared_ptr<const DeviceFilter> filter,
                                     std::shared_ptr<const kernel::SysfsReader> reader)
    : logger_(logger),
      filter_(filter != nullptr ? std::move(filter) : std::make_shared<const DeviceFilter>()),
      reader_(reader != nullptr ? std::move(reader)
                                : std::make_shared<const kernel::SysfsReader>()),
      readers_(ReaderHelpers()) {
  auto root = kernel::ExamineSysRoot(sysRoot);
  if (root) {
    fs_ = std::move(*root);
  } else {
    logger_.Debug("failed to open sysfs", {{"error", root.error()}});
  }
  upDesc_ = prom::NewDesc(prom::BuildFqName(kNamespace, subsystem_, "up"),
                          "Value is 1 if operstate is 'up', 0 otherwise.", {"device"});
  infoDesc_ = prom::NewDesc(
      prom::BuildFqName(kNamespace, subsystem_, "info"),
      "Non-numeric data from /sys/class/net/<iface>, value is always 1.",
      {"device", "address", "broadcast", "duplex", "operstate", "adminstate", "ifalias"});
}

void NetClassCollector::Collect(Scrape& /*scrape*/, prom::MetricSink& sink) {
  if (fs_.empty()) return;
  if (auto updated = NetClassSysfsUpdate(sink); !updated) {
    logger_.Error("failed to collect netclass via sysfs", {{"error", updated.error()}});
    sink.ReportFailure();
  }
}

util::Result<std::map<std::string, kernel::InterfaceAttributes>> NetClassCollector::GetNetClassInfo(
    DeviceFailures* failures) {
  std::map<std::string, kernel::InterfaceAttributes> info;
  auto devices = kernel::ListClassNetDevices(fs_);
  if (!devices) return devices.error();
  // Dropped before anything of theirs is opened: on a host with thousands of
  // pod devices that is where the cost is.
  if (!filter_->KeepsAll()) {
    std::erase_if(*devices, [&](const std::string& name) { return !filter_->Keeps(name); });
  }

  // Each device's outcome lands in its own slot; the log and the map are then
  // built in device order, so parallel reading changes nothing visible.
  std::vector<std::optional<util::Result<kernel::InterfaceAttributes>>> read(devices->size());
  // Each device's files closed with one system call: a helper's table is its
  // own; on the caller's, shared, one close each is the fallback when another
  // thread took a number in between. A ring that failed on any thread leaves
  // the rest of this scrape to plain calls.
  std::atomic<bool> ringFailed{false};
  const std::function<void(size_t)> readOne = [&](size_t i) {
    bool failedNow = false;
    kernel::DeviceReading how;
    how.close = kernel::CloseMode::kRangePerDevice;
    how.reader =
        ringFailed.load(std::memory_order_relaxed) ? kernel::SysfsReader::kPlain : *reader_;
    how.ringFailed = &failedNow;
    read[i].emplace(kernel::ReadClassNetDevice(fs_, (*devices)[i], how));
    if (failedNow) ringFailed.store(true, std::memory_order_relaxed);
  };
  if (devices->size() >= kParallelFrom) {
    readers_.Run(devices->size(), readOne);
  } else {
    for (size_t i = 0; i < devices->size(); ++i) readOne(i);
  }

  for (size_t i = 0; i < devices->size(); ++i) {
    auto& attrs = *read[i];
    if (!attrs) {
      logger_.Debug("failed to get netclass info for device",
                    {{"device", (*devices)[i]}, {"error", attrs.error()}});
      if (failures != nullptr && !IsDeviceGoing(attrs.error())) {
        if (failures->devices++ == 0) failures->first = attrs.error();
      }
      continue;
    }
    info.emplace((*devices)[i], std::move(*attrs));
  }
  return info;
}

util::Result<void> NetClassCollector::NetClassSysfsUpdate(prom::MetricSink& sink) {
  DeviceFailures failures;
  auto info = GetNetClassInfo(&failures);
  if (!info) {
    const util::Error& err = info.error();
    if (util::IsNotExist(err) || util::IsPermission(err)) {
      logger_.Debug("Could not read netclass file", {{"err", err}});
      return {};
    }
    return util::Wrap(err, "could not get net class info: {}", err);
  }
  for (const auto& [name, attrs] : *info) EmitDevice(sink, attrs);
  if (failures.devices > 0) {
    // The devices read are reported; the scrape still says it is incomplete.
    logger_.Error("failed to read the netclass attributes of some devices",
                  {{"devices", std::to_string(failures.devices)}, {"error", *failures.first}});
    sink.ReportFailure();
  }
  return {};
}

void NetClassCollector::EmitDevice(prom::MetricSink& sink, const kernel::InterfaceAttributes& a) {
  using prom::ValueType;
  const std::string& device = a.name;
  SendMetric(sink, logger_, upDesc_, ValueType::kGauge, a.operstate == "up" ? 1 : 0, {device});

  std::string_view adminState = "unknown";
  if (a.flags) adminState = (static_cast<uint64_t>(*a.flags) & 1u) != 0 ? "up" : "down";
  SendMetric(sink, logger_, infoDesc_, ValueType::kGauge, 1,
             {device, a.address, a.broadcast, a.duplex, a.operstate, adminState, a.ifalias});

  // Megabits per second to bytes per second; an absurd value wraps instead of
  // overflowing.
  std::optional<int64_t> speedBytes;
  if (a.speed) {
    speedBytes = static_cast<int64_t>(static_cast<uint64_t>(*a.speed) * uint64_t{125000});
  }

  PushMetric(sink, "address_assign_type", a.addr_assign_type, ValueType::kGauge, device);
  PushMetric(sink, "carrier", a.carrier, ValueType::kGauge, device);
  PushMetric(sink, "carrier_changes_total", a.carrier_changes, ValueType::kCounter, device);
  PushMetric(sink, "carrier_up_changes_total", a.carrier_up_count, ValueType::kCounter, device);
  PushMetric(sink, "carrier_down_changes_total", a.carrier_down_count, ValueType::kCounter, device);
  PushMetric(sink, "device_id", a.dev_id, ValueType::kGauge, device);
  PushMetric(sink, "dormant", a.dormant, ValueType::kGauge, device);
  PushMetric(sink, "flags", a.flags, ValueType::kGauge, device);
  PushMetric(sink, "iface_id", a.ifindex, ValueType::kGauge, device);
  PushMetric(sink, "iface_link", a.iflink, ValueType::kGauge, device);
  PushMetric(sink, "iface_link_mode", a.link_mode, ValueType::kGauge, device);
  PushMetric(sink, "mtu_bytes", a.mtu, ValueType::kGauge, device);
  PushMetric(sink, "name_assign_type", a.name_assign_type, ValueType::kGauge, device);
  PushMetric(sink, "net_dev_group", a.netdev_group, ValueType::kGauge, device);
  PushMetric(sink, "speed_bytes", speedBytes, ValueType::kGauge, device);
  PushMetric(sink, "transmit_queue_length", a.tx_queue_len, ValueType::kGauge, device);
  PushMetric(sink, "protocol_type", a.type, ValueType::kGauge, device);
}

void NetClassCollector::PushMetric(prom::MetricSink& sink, std::string_view property,
                                   std::optional<int64_t> value, prom::ValueType type,
                                   const std::string& device) {
  if (!value) return;
  SendMetric(sink, logger_, GetFieldDesc(property), type, static_cast<double>(*value), {device});
}

prom::DescPtr NetClassCollector::GetFieldDesc(std::string_view property) {
  return metricDescs_.GetOrBuild(property, [&] {
    return prom::NewDesc(prom::BuildFqName(kNamespace, subsystem_, property),
                         fmt::format("Network device property: {}", property), {"device"});
  });
}

}  // namespace corvane::collectors
