/*
 * Reports driver information, driver-specific statistics and the standard netlink statistics of
 * the devices the filter keeps. Collect needs the scrape's link dump, then runs the driver pass
 * and the standard pass; a failure in the first does not stop the second. Driver statistics are
 * read through a plan that ties positions in the driver's value array to descriptors. Plans are
 * cached by interface index in plans_, guarded by mu_, so names are fetched again only when there
 * is no cached plan, the driver differs or the count has changed.
 */
#include "collectors/ethtool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "collectors/send.h"

namespace corvane::collectors {
namespace {

constexpr std::string_view kPrefix = "node_ethtool_";
// A driver statistic with this name would become node_ethtool_info, which is already the driver
// information metric with other labels. Names starting with the prefix below would likewise run
// into the standard statistics.
constexpr std::string_view kInfo = "info";
constexpr std::string_view kStandardPrefix = "std_";

// The device went away while it was read: not a failure of the source.
bool IsDeviceGoing(const util::Error& e) {
  return util::IsNotExist(e) || e.Is(std::errc::no_such_device) ||
         e.Is(std::errc::no_such_device_or_address);
}

// These compare ASCII ranges by hand, so the result does not depend on the locale, and a byte
// outside ASCII matches none of them.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "eth-mac" -> "eth_mac".
std::string GroupPart(std::string_view group) { return SanitizeStatName(group); }

// "low-high", high empty for the open last bucket.
std::string RangeLabel(const kernel::HistogramBucket& b) {
  // For example, low 64 and high 127 give "64-127", and low 1519 with high 0 gives "1519-".
  if (b.high == 0) return fmt::format("{}-", b.low);
  return fmt::format("{}-{}", b.low, b.high);
}

}  // namespace

// Lowers ASCII capitals and turns each run of other characters into one underscore: "Rx
// Queue[0].packets" becomes "rx_queue_0_packets". Underscores at either end stay, so "[0]: x"
// becomes "_0_x". Different names can give the same result, which PlanStatistics has to sort out.
std::string SanitizeStatName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    if (!IsLower(c) && !IsDigit(c)) c = '_';
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  return out;
}

std::string SnakeCase(std::string_view camel) {
  std::string out;
  out.reserve(camel.size() + 8);
  for (size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    if (IsUpper(c) && i > 0) {
      const char before = camel[i - 1];
      // False for the last character, so a closing run of capitals stays whole:
      // "OctetsTransmittedOK" becomes "octets_transmitted_ok".
      const bool after = i + 1 < camel.size() && IsLower(camel[i + 1]);
      // A word starts at an upper-case letter after a lower-case one or a
      // digit ("frameS|Received"), and at the last capital of a run that a
      // lower-case letter follows ("MA|Control").
      if (IsLower(before) || IsDigit(before) || (IsUpper(before) && after)) out.push_back('_');
    }
    out.push_back(c);
  }
  return SanitizeStatName(out);
}

// Each kept entry records its position in `names`, which is also the position of its value, so
// skipped names must not shift it. With a filter that keeps everything, "rx_ok", "info", "RX-ok",
// "tx_ok" give kept entries 0 and 3, "info" as reserved and "RX-ok" as a collision.
StatPlan PlanStatistics(std::span<const std::string> names, const DeviceFilter& filter) {
  StatPlan plan;
  std::unordered_set<std::string> taken;
  for (size_t i = 0; i < names.size(); ++i) {
    // The filter sees the driver's own spelling, not the metric name made from it.
    if (!filter.Keeps(names[i])) continue;
    std::string metric = SanitizeStatName(names[i]);
    if (metric.empty()) continue;
    if (metric == kInfo || metric.starts_with(kStandardPrefix)) {
      plan.reserved.push_back(names[i]);
      continue;
    }
    // Only names that passed the checks above claim a metric name, so a filtered-out statistic
    // cannot push out a later one.
    if (!taken.insert(metric).second) {
      plan.collisions.push_back(names[i]);
      continue;
    }
    plan.kept.push_back({static_cast<uint32_t>(i), std::move(metric)});
  }
  return plan;
}

EthtoolCollector::EthtoolCollector(const logger::CollectorLogger& logger,
                                   std::shared_ptr<const DeviceFilter> devices,
                                   std::string_view include, std::string_view exclude,
                                   StandardStatsSource standardStats)
    : logger_(logger),
      devices_(devices != nullptr ? std::move(devices) : std::make_shared<const DeviceFilter>()),
      standardStats_(std::move(standardStats)) {
  // The statistic names are matched as the device names are: whole, byte by byte.
  auto filter = DeviceFilter::New(include, exclude);
  if (filter) {
    statistics_ = std::move(*filter);
  } else {
    // statistics_ stays unset, which FetchPlan takes as no driver statistics; driver information
    // and standard statistics are still reported.
    logger_.Error("invalid ethtool statistic pattern, no driver statistic is reported",
                  {{"error", filter.error()}});
  }
  infoDesc_ = prom::NewDesc("node_ethtool_info",
                            "Driver information of the device from ETHTOOL_GDRVINFO, value is "
                            "always 1.",
                            {"device", "driver", "version", "firmware_version", "bus_info"});
}

void EthtoolCollector::Collect(Scrape& scrape, prom::MetricSink& sink) {
  const util::Result<kernel::LinkDump>& dumped = scrape.Links();
  if (!dumped) {
    logger_.Error("couldn't get links", {{"error", dumped.error()}});
    sink.ReportFailure();
    return;
  }
  ReadDrivers(scrape, dumped->links, sink);
  ReadStandardStats(scrape, sink);
  // Other namespaces number their devices each from 1: a plan stays until
  // the host's own scrape finds its index gone, or the bound clears them.
  if (scrape.HostWide()) DropGonePlans(dumped->links);
}

void EthtoolCollector::ReadDrivers(Scrape& scrape, std::span<const kernel::LinkMessage> links,
                                   prom::MetricSink& sink) {
  // A socket belongs to the network namespace it was created in, so for another namespace the
  // scrape's own socket is used. It is moved out of the scrape, so this can be done only once per
  // scrape.
  auto io = scrape.Netns() == nullptr
                ? kernel::EthtoolIoctl::Open()
                : kernel::EthtoolIoctl::Adopt(std::move(scrape.Netns()->inet));
  if (!io) {
    logger_.Error("couldn't open an ethtool socket", {{"error", io.error()}});
    sink.ReportFailure();
    return;
  }
  Failures failures;
  // One buffer serves all devices in turn, which saves an allocation for each.
  std::vector<uint64_t> values;
  for (const kernel::LinkMessage& link : links) {
    if (link.nameOnly || !devices_->Keeps(link.name)) continue;
    auto read = ReadDevice(*io, link, values, sink);
    // The order of the tests matters: the counter goes up only for a real failure, and the first
    // such error is kept. The loop goes on to the next device either way.
    if (!read && !IsDeviceGoing(read.error()) && failures.devices++ == 0) {
      failures.first = read.error();
    }
  }
  // Failures are summed up in one line, so 200 failing devices log once with devices=200 and
  // report one failure to the sink.
  if (failures.devices > 0) {
    logger_.Error("couldn't read driver statistics",
                  {{"devices", failures.devices}, {"error", *failures.first}});
    sink.ReportFailure();
  }
}

util::Result<void> EthtoolCollector::ReadDevice(kernel::EthtoolIoctl& io,
                                                const kernel::LinkMessage& link,
                                                std::vector<uint64_t>& values,
                                                prom::MetricSink& sink) {
  auto info = io.GetDriverInfo(link.name);
  if (!info) {
    // A device without driver information is left out entirely; its statistics are not asked for
    // either.
    if (!kernel::IsUnsupported(info.error())) return info.error();
    logger_.Debug("no driver information", {{"device", link.name}});
    return {};
  }
  // Sent before the statistics are read, so it stays even when they fail.
  SendMetric(sink, logger_, infoDesc_, prom::ValueType::kGauge, 1,
             {link.name, info->driver, info->version, info->firmwareVersion, info->busInfo});

  PlanPtr plan = CachedPlan(link.index, info->driver);
  // A count that changed between two calls is fetched again once; one that
  // keeps changing waits for the next scrape.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Suppose the cached plan has 40 statistics and the driver now has 44. The first attempt finds
    // the mismatch and clears the plan, and the second fetches the names again and reads 44
    // values.
    if (plan == nullptr) {
      auto fetched = FetchPlan(io, link, info->driver);
      if (!fetched) {
        // This uses up one of the two attempts, so a count that changes during the fetch cannot
        // keep the loop running.
        if (kernel::IsCountChange(fetched.error())) continue;
        return fetched.error();
      }
      plan = std::move(*fetched);
      StorePlan(link.index, plan);
    }
    // A plan with count 0 is cached like any other, so later scrapes stop here without asking the
    // driver again.
    if (plan->count == 0) return {};
    auto read = io.GetStatValues(link.name, plan->count, &values);
    // The size check keeps values[k.index] in range, because every kept index is below
    // plan->count. Samples go out only after a complete read, so a second attempt cannot send
    // duplicates.
    if (read && values.size() == plan->count) {
      for (const DevicePlan::Kept& k : plan->kept) {
        SendMetric(sink, logger_, k.desc, prom::ValueType::kUntyped,
                   static_cast<double>(values[k.index]), {link.name});
      }
      return {};
    }
    if (!read && !kernel::IsCountChange(read.error())) {
      if (kernel::IsUnsupported(read.error())) return {};
      return read.error();
    }
    plan = nullptr;
  }
  logger_.Debug("driver statistic count keeps changing, skipping", {{"device", link.name}});
  return {};
}

// Asks for the count, then the names, and turns the names that PlanStatistics keeps into
// descriptors. Nothing is stored here; ReadDevice caches the result.
util::Result<EthtoolCollector::PlanPtr> EthtoolCollector::FetchPlan(kernel::EthtoolIoctl& io,
                                                                    const kernel::LinkMessage& link,
                                                                    const std::string& driver) {
  auto plan = std::make_shared<DevicePlan>();
  plan->driver = driver;
  auto count = io.GetStatCount(link.name);
  if (!count) {
    // A driver that does not support the query is treated as having no statistics, which gives a
    // plan that can be cached instead of an error on each scrape.
    if (!kernel::IsUnsupported(count.error())) return count.error();
    count = 0U;
  }
  // Asking GSTRINGS or GSTATS with a count of 0 would have the kernel write
  // every name or value, so a driver without statistics is asked for none.
  if (*count == 0 || !statistics_) return PlanPtr(std::move(plan));
  auto names = io.GetStatNames(link.name, *count);
  if (!names) return names.error();
  // Taken from the names actually returned, so that the kept indexes and the later size check
  // refer to the same list.
  plan->count = static_cast<uint32_t>(names->size());
  const StatPlan planned = PlanStatistics(*names, *statistics_);
  for (const StatPlan::Kept& k : planned.kept) {
    plan->kept.push_back({k.index, DriverStatDesc(k.metric)});
  }
  if (!planned.collisions.empty()) {
    // Logged while the plan is built, so scrapes that use the cached plan do not repeat it.
    logger_.Info("driver statistics share a metric name, the first is kept",
                 {{"device", link.name},
                  {"driver", driver},
                  {"skipped", fmt::format("{}", fmt::join(planned.collisions, ","))}});
  }
  if (!planned.reserved.empty()) {
    logger_.Debug(
        "driver statistics with a reserved name skipped",
        {{"device", link.name}, {"skipped", fmt::format("{}", fmt::join(planned.reserved, ","))}});
  }
  return PlanPtr(std::move(plan));
}

// Whichever way the statistics are obtained, the outcome ends up in one dump value, so a
// connection that could not be opened is reported by the same code as a dump that failed.
void EthtoolCollector::ReadStandardStats(Scrape& scrape, prom::MetricSink& sink) {
  kernel::StandardStatsDump dump;
  if (scrape.Netns() == nullptr) {
    dump = standardStats_();
  } else if (auto ethtool = scrape.NetnsEthtool(); ethtool) {
    dump = kernel::DumpStandardStats(*ethtool->conn, *ethtool->family);
  } else {
    dump = kernel::NotDumped<kernel::StandardStatsDump>(ethtool.error());
  }
  // A kernel without the family is a normal case, so it is not reported to the sink.
  if (dump.familyMissing) {
    logger_.Debug("no ethtool netlink family, no standard statistics");
    return;
  }
  for (const kernel::StandardStats& device : dump.devices) {
    if (!devices_->Keeps(device.name)) continue;
    for (const kernel::StandardStatGroup& group : device.groups) {
      const std::string_view groupName = kernel::StandardGroupName(group.id);
      // Groups and statistics without a known name are skipped, as no metric name could be built
      // for them.
      if (groupName.empty()) continue;
      for (const kernel::StandardStat& stat : group.stats) {
        const std::string_view name = kernel::StandardStatName(group.id, stat.index);
        if (name.empty()) continue;
        SendMetric(sink, logger_, StandardStatDesc(groupName, name), prom::ValueType::kUntyped,
                   static_cast<double>(stat.value), {device.name});
      }
      if (!group.rx.empty())
        SendBuckets(sink, HistogramDesc(groupName, "rx"), device.name, group.rx);
      if (!group.tx.empty())
        SendBuckets(sink, HistogramDesc(groupName, "tx"), device.name, group.tx);
    }
  }
  // Checked last, so the devices read before a failure are still sent.
  if (dump.failure) {
    logger_.Error("couldn't get standard statistics", {{"error", *dump.failure}});
    sink.ReportFailure();
  }
}

// Each bucket is sent as its own sample with its own range label. The values are passed on as they
// are, not added up as in a Prometheus histogram.
void EthtoolCollector::SendBuckets(prom::MetricSink& sink, const prom::DescPtr& desc,
                                   std::string_view device,
                                   std::span<const kernel::HistogramBucket> buckets) {
  for (const kernel::HistogramBucket& b : buckets) {
    const std::string range = RangeLabel(b);
    SendMetric(sink, logger_, desc, prom::ValueType::kUntyped, static_cast<double>(b.value),
               {device, range});
  }
}

// The driver is compared because an index can come to mean another device, or the same number can
// be in use in another namespace. The shared pointer keeps the plan alive for the caller after the
// lock is released, even if another scrape replaces or drops the entry.
EthtoolCollector::PlanPtr EthtoolCollector::CachedPlan(int32_t index, std::string_view driver) {
  util::MutexLock lock(&mu_);
  const auto it = plans_.find(index);
  if (it == plans_.end() || it->second->driver != driver) return nullptr;
  return it->second;
}

void EthtoolCollector::StorePlan(int32_t index, PlanPtr plan) {
  // Far more than any namespace's devices: only index churn in other
  // namespaces, which no scrape drops, comes near it.
  constexpr size_t kMaxPlans = 65536;
  util::MutexLock lock(&mu_);
  // Clearing everything costs only new fetches later; scrapes that already hold a plan keep it.
  if (plans_.size() >= kMaxPlans) plans_.clear();
  plans_[index] = std::move(plan);
}

void EthtoolCollector::DropGonePlans(std::span<const kernel::LinkMessage> links) {
  std::unordered_set<int32_t> present;
  present.reserve(links.size());
  // Every link in the dump counts as present, whether or not the filter keeps it. The set is built
  // before the lock is taken, so other scrapes wait only for the erase.
  for (const kernel::LinkMessage& link : links) present.insert(link.index);
  util::MutexLock lock(&mu_);
  // This also drops plans of other namespaces whose index the host does not have; they are fetched
  // again when next needed.
  std::erase_if(plans_, [&](const auto& entry) { return !present.contains(entry.first); });
}

// Drivers that share a metric name share one descriptor. The help text uses the cleaned name, not
// the driver's spelling, so it is the same for all of them.
prom::DescPtr EthtoolCollector::DriverStatDesc(std::string_view metric) {
  return driverDescs_.GetOrBuild(metric, [&] {
    return prom::NewDesc(fmt::format("{}{}", kPrefix, metric),
                         fmt::format("Driver statistic {} of the device (ETHTOOL_GSTATS).", metric),
                         {"device"});
  });
}

// The group "eth-mac" and the name "OctetsTransmittedOK" give
// node_ethtool_std_eth_mac_octets_transmitted_ok. The "std_" written here must match
// kStandardPrefix, or PlanStatistics would no longer keep driver statistics out of these names.
prom::DescPtr EthtoolCollector::StandardStatDesc(std::string_view group, std::string_view name) {
  const std::string key = fmt::format("{}/{}", group, name);
  return standardDescs_.GetOrBuild(key, [&] {
    return prom::NewDesc(
        fmt::format("{}std_{}_{}", kPrefix, GroupPart(group), SnakeCase(name)),
        fmt::format("Standard statistic {} of the {} group (ethtool netlink).", name, group),
        {"device"});
  });
}

// For the group "rmon" and "rx" the metric is node_ethtool_std_rmon_rx_packets. The cache is
// shared with StandardStatDesc, so a standard statistic named just "rx" or "tx" would get the same
// key and the wrong descriptor.
prom::DescPtr EthtoolCollector::HistogramDesc(std::string_view group, std::string_view direction) {
  const std::string key = fmt::format("{}/{}", group, direction);
  return standardDescs_.GetOrBuild(key, [&] {
    return prom::NewDesc(
        fmt::format("{}std_{}_{}_packets", kPrefix, GroupPart(group), direction),
        fmt::format("Packets {} by size range in octets, {} group (ethtool netlink).",
                    direction == "rx" ? "received" : "transmitted", group),
        {"device", "range"});
  });
}

}  // namespace corvane::collectors
