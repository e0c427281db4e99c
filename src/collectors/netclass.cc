#include "collectors/netclass.h"

#include <linux/ethtool_netlink.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "collectors/send.h"
#include "kernel/class_attributes.h"
#include "util/mutex.h"
#include "util/utf8.h"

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

// A numeric property: node_network_<name>, from the attribute `member` (null:
// the speed, converted).
struct Property {
  std::string_view name;
  std::optional<int64_t> kernel::InterfaceAttributes::*member;
  prom::ValueType type;
};

using Attrs = kernel::InterfaceAttributes;
constexpr prom::ValueType kGauge = prom::ValueType::kGauge;
constexpr prom::ValueType kCounter = prom::ValueType::kCounter;

// In the order they are sent.
constexpr std::array<Property, 17> kProperties = {{
    {"address_assign_type", &Attrs::addr_assign_type, kGauge},
    {"carrier", &Attrs::carrier, kGauge},
    {"carrier_changes_total", &Attrs::carrier_changes, kCounter},
    {"carrier_up_changes_total", &Attrs::carrier_up_count, kCounter},
    {"carrier_down_changes_total", &Attrs::carrier_down_count, kCounter},
    {"device_id", &Attrs::dev_id, kGauge},
    {"dormant", &Attrs::dormant, kGauge},
    {"flags", &Attrs::flags, kGauge},
    {"iface_id", &Attrs::ifindex, kGauge},
    {"iface_link", &Attrs::iflink, kGauge},
    {"iface_link_mode", &Attrs::link_mode, kGauge},
    {"mtu_bytes", &Attrs::mtu, kGauge},
    {"name_assign_type", &Attrs::name_assign_type, kGauge},
    {"net_dev_group", &Attrs::netdev_group, kGauge},
    {"speed_bytes", nullptr, kGauge},
    {"transmit_queue_length", &Attrs::tx_queue_len, kGauge},
    {"protocol_type", &Attrs::type, kGauge},
}};

// The sys root as examined, or empty (logged at debug level).
std::string ExaminedRoot(const std::string& sysRoot, const logger::CollectorLogger& logger) {
  auto root = kernel::ExamineSysRoot(sysRoot);
  if (root) return std::move(*root);
  logger.Debug("failed to open sysfs", {{"error", root.error()}});
  return {};
}

}  // namespace

namespace {

// The connection and family that KernelLinkModes keeps between dumps.
struct KeptEthtool {
  util::Mutex mu;
  std::optional<kernel::FamilyConn> ethtool GUARDED_BY(mu);
};

kernel::LinkModesDump DumpOverKept(KeptEthtool& kept) REQUIRES(kept.mu) {
  if (!kept.ethtool) {
    auto ethtool = kernel::OpenFamily(ETHTOOL_GENL_NAME);
    if (!ethtool) return kernel::NotDumped<kernel::LinkModesDump>(ethtool.error());
    kept.ethtool.emplace(std::move(*ethtool));
  }
  kernel::LinkModesDump dump = kernel::DumpLinkModes(kept.ethtool->conn, kept.ethtool->family);
  if (dump.failure) kept.ethtool.reset();
  return dump;
}

}  // namespace

std::function<kernel::LinkModesDump()> KernelLinkModes() {
  auto kept = std::make_shared<KeptEthtool>();
  return [kept]() -> kernel::LinkModesDump {
    if (!kept->mu.TryLock()) return kernel::DumpLinkModes();
    kernel::LinkModesDump dump = DumpOverKept(*kept);
    kept->mu.Unlock();
    return dump;
  };
}

kernel::LinkModesDump NetnsLinkModes(Scrape& scrape) {
  auto ethtool = scrape.NetnsEthtool();
  if (!ethtool) return kernel::NotDumped<kernel::LinkModesDump>(ethtool.error());
  return kernel::DumpLinkModes(*ethtool->conn, *ethtool->family);
}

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
  // /sys shows the service's own namespace: another one is read from its dumps alone.
  if (source_ == NetClassSource::kSysfs && scrape.HostWide()) {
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
  PropertyDescs descs;
  for (const kernel::InterfaceAttributes& attrs : *info) EmitDevice(sink, attrs, descs);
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
    modes = scrape.Netns() == nullptr ? linkModes_() : NetnsLinkModes(scrape);
    if (modes.failure && !modes.familyMissing) {
      logger_.Debug("failed to dump the ethtool link modes", {{"error", *modes.failure}});
    }
  }
  SysfsOnlyFiles::Reading sysfs;
  if (scrape.HostWide()) {
    sysfs = sysfsOnly_.Read(kept);
  } else {
    sysfs.files.resize(kept.size());  // no sysfs-only attribute in another namespace
  }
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
    if (files && *files && scrape.HostWide()) {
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
  PropertyDescs descs;
  for (const auto& [name, attrs] : *info) EmitDevice(sink, attrs, descs);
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

void NetClassCollector::EmitDevice(prom::MetricSink& sink, const kernel::InterfaceAttributes& a,
                                   PropertyDescs& descs) {
  static_assert(std::tuple_size_v<PropertyDescs> == kProperties.size());
  using prom::ValueType;
  const std::string& device = a.name;
  SendMetric(sink, logger_, upDesc_, ValueType::kGauge, a.operstate == "up" ? 1 : 0, {device});

  std::string_view adminState = "unknown";
  if (a.flags) adminState = (static_cast<uint64_t>(*a.flags) & 1u) != 0 ? "up" : "down";
  SendMetric(sink, logger_, infoDesc_, ValueType::kGauge, 1,
             {device, a.address, a.broadcast, a.duplex, a.operstate, adminState, a.ifalias});

  // The properties' one label value, stored once for the device; a name that
  // is not valid UTF-8 sends each sample through SendMetric, which drops it
  // with its record.
  std::optional<prom::LabelSet> labels;
  if (util::ValidUtf8(device)) {
    const std::string_view values[] = {device};
    labels = sink.Labels(values);
  }
  for (size_t i = 0; i < kProperties.size(); ++i) {
    const Property& p = kProperties[i];
    std::optional<int64_t> value;
    if (p.member != nullptr) {
      value = a.*p.member;
    } else if (a.speed) {
      // Megabits per second to bytes per second; an absurd value wraps
      // instead of overflowing.
      value = static_cast<int64_t>(static_cast<uint64_t>(*a.speed) * uint64_t{125000});
    }
    if (!value) continue;
    prom::DescPtr& desc = descs[i];
    if (desc == nullptr) desc = GetFieldDesc(p.name);
    if (labels && !desc->error()) {
      sink.Send(desc, p.type, static_cast<double>(*value), *labels);
    } else {
      SendMetric(sink, logger_, desc, p.type, static_cast<double>(*value), {device});
    }
  }
}

prom::DescPtr NetClassCollector::GetFieldDesc(std::string_view property) {
  return metricDescs_.GetOrBuild(property, [&] {
    return prom::NewDesc(prom::BuildFqName(kNamespace, subsystem_, property),
                         fmt::format("Network device property: {}", property), {"device"});
  });
}

}  // namespace corvane::collectors
