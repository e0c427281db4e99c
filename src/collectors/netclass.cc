#include "collectors/netclass.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "collectors/send.h"
#include "kernel/class_attributes.h"

namespace corvane::collectors {
namespace {

constexpr std::string_view kNamespace = "node";

// Helper threads for reading devices from sysfs: the other cores, two at
// most. Threads opening sysfs files at once meet on the kernel's locks,
// counters and slab pools, so every one adds CPU: a third helper took a fifth
// off a 2001-device scrape's time for 2% more CPU.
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

// The sys root as examined, or empty (logged at debug level).
std::string ExaminedRoot(const std::string& sysRoot, const logger::CollectorLogger& logger) {
  auto root = kernel::ExamineSysRoot(sysRoot);
  if (root) return std::move(*root);
  logger.Debug("failed to open sysfs", {{"error", root.error()}});
  return {};
}

}  // namespace

std::string_view NetClassSourceName(NetClassSource source) {
  return source == NetClassSource::kSysfs ? "sysfs" : "netlink";
}

std::optional<NetClassSource> NetClassSourceNamed(std::string_view name) {
  if (name == "netlink") return NetClassSource::kNetlink;
  if (name == "sysfs") return NetClassSource::kSysfs;
  return std::nullopt;
}

void NetClassCollector::DeviceFailures::Count(const util::Error& e) {
  if (IsDeviceGoing(e)) return;
  if (devices++ == 0) first = e;
}

NetClassCollector::NetClassCollector(std::string sysRoot, const logger::CollectorLogger& logger,
                                     std::shared_ptr<const DeviceFilter> filter,
                                     NetClassSource source, NetlinkClassSources netlink)
    : fs_(ExaminedRoot(sysRoot, logger)),
      logger_(logger),
      filter_(filter != nullptr ? std::move(filter) : std::make_shared<const DeviceFilter>()),
      source_(source),
      links_(std::move(netlink.links)),
      linkModes_(std::move(netlink.linkModes)),
      sysfsOnly_(fs_, std::move(netlink.changes)),
      readers_(source == NetClassSource::kSysfs ? ReaderHelpers() : 0) {
  upDesc_ = prom::NewDesc(prom::BuildFqName(kNamespace, subsystem_, "up"),
                          "Value is 1 if operstate is 'up', 0 otherwise.", {"device"});
  infoDesc_ = prom::NewDesc(
      prom::BuildFqName(kNamespace, subsystem_, "info"),
      "Non-numeric data from /sys/class/net/<iface>, value is always 1.",
      {"device", "address", "broadcast", "duplex", "operstate", "adminstate", "ifalias"});
}

Scrape NetClassCollector::OwnScrape() const { return Scrape(filter_, links_); }

void NetClassCollector::Collect(Scrape& scrape, prom::MetricSink& sink) {
  if (source_ == NetClassSource::kSysfs) {
    if (fs_.empty()) return;
    if (auto updated = NetClassSysfsUpdate(sink); !updated) {
      logger_.Error("failed to collect netclass via sysfs", {{"error", updated.error()}});
      sink.ReportFailure();
    }
    return;
  }
  DeviceFailures failures;
  auto info = GetNetlinkClassInfo(scrape, &failures);
  if (!info) {
    logger_.Error("failed to collect netclass via netlink", {{"error", info.error()}});
    sink.ReportFailure();
    return;
  }
  for (const kernel::InterfaceAttributes& attrs : *info) EmitDevice(sink, attrs);
  ReportDeviceFailures(failures, sink);
}

// --- netlink source ---------------------------------------------------------

std::vector<const kernel::LinkMessage*> NetClassCollector::KeptLinks(
    std::span<const kernel::LinkMessage> links) const {
  std::vector<const kernel::LinkMessage*> kept;
  kept.reserve(links.size());
  for (const kernel::LinkMessage& link : links) {
    if (!link.nameOnly && filter_->Keeps(link.name)) kept.push_back(&link);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  // Of links with the same name (in a dump that devices were renamed
  // during), the last one dumped stands.
  size_t out = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i + 1 < kept.size() && kept[i + 1]->name == kept[i]->name) continue;
    kept[out++] = kept[i];
  }
  kept.resize(out);
  return kept;
}

util::Result<void> NetClassCollector::ReadMissingFiles(const kernel::LinkMessage& link,
                                                       const kernel::LinkModesDump& modes,
                                                       std::optional<kernel::ClassNetDir>& dir,
                                                       kernel::SysfsDeviceFiles* files) const {
  kernel::SysfsFileChoice choice;
  choice.sysfsOnly = false;
  choice.flags = kernel::NeedsSysfsFlags(link);
  choice.speedAndDuplex =
      kernel::LinkIsUp(link) && modes.failure.has_value() && modes.Find(link.index) == nullptr;
  if (!choice.flags && !choice.speedAndDuplex) return {};
  if (files->ifindex != link.index) return {};  // not this device's sysfs
  if (!dir) {
    auto opened = kernel::ClassNetDir::Open(fs_);
    if (!opened) {
      const util::Error& e = opened.error();
      if (util::IsNotExist(e) || util::IsPermission(e)) return {};  // the dumps' values stand
      return e;
    }
    dir.emplace(std::move(*opened));
  }
  auto read = dir->Read(link.name, link.index, choice);
  if (!read) return read.error();
  if (read->ifindex != link.index) return {};
  files->flags = read->flags;
  files->speed = read->speed;
  files->duplex = std::move(read->duplex);
  return {};
}

util::Result<std::vector<kernel::InterfaceAttributes>> NetClassCollector::GetNetlinkClassInfo(
    Scrape& scrape, DeviceFailures* failures) {
  const util::Result<kernel::LinkDump>& dumped = scrape.Links();
  if (!dumped) return dumped.error();
  const std::vector<const kernel::LinkMessage*> kept = KeptLinks(dumped->links);

  // Speed and duplex are shown for devices that are up only.
  kernel::LinkModesDump modes;
  if (std::any_of(kept.begin(), kept.end(), [](const auto* l) { return kernel::LinkIsUp(*l); })) {
    modes = linkModes_();
    if (modes.failure && !modes.familyMissing) {
      logger_.Debug("failed to dump the ethtool link modes", {{"error", *modes.failure}});
    }
  }
  SysfsOnlyFiles::Reading sysfs = sysfsOnly_.Read(kept);
  // A class/net that is missing or forbidden leaves the devices without the
  // sysfs-only files; one that fails otherwise (out of descriptors, not a
  // directory) leaves out the devices it had to be read for.
  std::optional<util::Error> dirFailure;
  if (const std::optional<util::Error>& e = sysfs.dirFailure) {
    if (util::IsNotExist(*e) || util::IsPermission(*e)) {
      logger_.Debug("Could not read netclass file", {{"err", *e}});
    } else {
      dirFailure = e;
    }
  }

  std::vector<kernel::InterfaceAttributes> info;
  info.reserve(kept.size());
  std::optional<kernel::ClassNetDir> dir;  // for the files the dumps did not give
  for (size_t i = 0; i < kept.size(); ++i) {
    const kernel::LinkMessage& link = *kept[i];
    std::optional<util::Result<kernel::SysfsDeviceFiles>>& files = sysfs.files[i];
    if (!files && dirFailure) files.emplace(*dirFailure);
    if (files && *files) {
      if (auto missing = ReadMissingFiles(link, modes, dir, &**files); !missing) {
        *files = missing.error();
      }
    }
    if (files && !*files) {
      logger_.Debug("failed to get netclass info for device",
                    {{"device", link.name}, {"error", files->error()}});
      if (failures != nullptr) failures->Count(files->error());
      continue;
    }
    info.push_back(
        kernel::BuildInterfaceAttributes(link, modes.Find(link.index), files ? &**files : nullptr));
  }
  return info;
}

// --- sysfs source -----------------------------------------------------------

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
  const std::function<void(size_t)> readOne = [&](size_t i) {
    read[i].emplace(kernel::ReadClassNetDevice(fs_, (*devices)[i]));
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
      if (failures != nullptr) failures->Count(attrs.error());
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
  ReportDeviceFailures(failures, sink);
  return {};
}

// --- both -------------------------------------------------------------------

void NetClassCollector::ReportDeviceFailures(const DeviceFailures& failures,
                                             prom::MetricSink& sink) const {
  if (failures.devices == 0) return;
  // The devices read are reported; the scrape still says it is incomplete.
  logger_.Error("failed to read the netclass attributes of some devices",
                {{"devices", std::to_string(failures.devices)}, {"error", *failures.first}});
  sink.ReportFailure();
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
