/*
 * Turns a link dump into counters per network device. A table of renaming and summing rules is
 * applied once to a probe, which yields for each emitted statistic the set of dump counters that
 * go into it. Collect then filters the links, picks their counters, sorts them by name and sums by
 * those sets. Legacy applies the same rules to a map of one device's statistics, the form
 * ParseNetlinkStats builds, so a changed rule reaches both paths.
 */
#include "collectors/netdev.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "collectors/send.h"

namespace corvane::collectors {

// Position i names counter i of kernel::LinkCounters, so a reordering would put values under the
// wrong names. The rules below look these names up as text: a name changed only here makes its
// rule pass it over silently.
const std::array<std::string_view, kernel::kLinkCounterCount> kLinkStatisticNames = {
    "receive_packets",
    "transmit_packets",
    "receive_bytes",
    "transmit_bytes",
    "receive_errors",
    "transmit_errors",
    "receive_dropped",
    "transmit_dropped",
    "multicast",
    "collisions",
    "receive_length_errors",
    "receive_over_errors",
    "receive_crc_errors",
    "receive_frame_errors",
    "receive_fifo_errors",
    "receive_missed_errors",
    "transmit_aborted_errors",
    "transmit_carrier_errors",
    "transmit_fifo_errors",
    "transmit_heartbeat_errors",
    "transmit_window_errors",
    "receive_compressed",
    "transmit_compressed",
    "receive_nohandler",
};

namespace {

// The rule acts only when `from` is present. The `added` names are optional and are consumed into
// the sum, which is stored under `to`.
struct LegacyRule {
  std::string_view from;
  std::vector<std::string_view> added;
  std::string_view to;
};

// No name is consumed by two rules and no `to` is consumed by another rule, so the order of the
// rules does not matter. They consume 17 of the 24 names and produce 10, which with the 7
// untouched ones gives seventeen.
const std::vector<LegacyRule>& LegacyRules() {
  static const std::vector<LegacyRule> kRules = {
      {"receive_errors", {}, "receive_errs"},
      {"receive_dropped", {"receive_missed_errors"}, "receive_drop"},
      {"receive_fifo_errors", {}, "receive_fifo"},
      {"receive_frame_errors",
       {"receive_length_errors", "receive_over_errors", "receive_crc_errors"},
       "receive_frame"},
      {"multicast", {}, "receive_multicast"},
      {"transmit_errors", {}, "transmit_errs"},
      {"transmit_dropped", {}, "transmit_drop"},
      {"transmit_fifo_errors", {}, "transmit_fifo"},
      {"collisions", {}, "transmit_colls"},
      {"transmit_carrier_errors",
       {"transmit_aborted_errors", "transmit_heartbeat_errors", "transmit_window_errors"},
       "transmit_carrier"},
  };
  return kRules;
}

// One statistic as `legacy` leaves it, with the dump's counters summed into it
// as a bit set over their indices.
struct LegacyStatistic {
  std::string name;
  uint32_t counters;
};

// The seventeen statistics in name order, derived from `legacy` itself: given
// counter i holding 2^i, every statistic it leaves holds the set of counters
// summed into it (each counter is summed at most once, so the sum is the set).
const std::vector<LegacyStatistic>& LegacyStatistics() {
  // Built once, at the first use; initialization of a local static is thread-safe, so concurrent
  // scrapes can share it.
  static const std::vector<LegacyStatistic> kStatistics = [] {
    // The sets are kept in 32 bits, so the narrowing cast below loses nothing only while this
    // holds.
    static_assert(kernel::kLinkCounterCount <= 32);
    DeviceStats probe;
    for (size_t i = 0; i < kernel::kLinkCounterCount; ++i) {
      // For example, receive_dropped is counter 6 and gets 64, receive_missed_errors is counter 15
      // and gets 32768. Legacy leaves receive_drop with 32832, which has exactly bits 6 and 15
      // set.
      probe.emplace(kLinkStatisticNames[i], uint64_t{1} << i);
    }
    NetDevCollector::Legacy(probe);
    std::vector<LegacyStatistic> out;
    for (const auto& [name, counters] : probe) {
      out.push_back({name, static_cast<uint32_t>(counters)});
    }
    return out;
  }();
  return kStatistics;
}

// A link's counters, preferring the 64-bit ones; null, with a debug record, for
// a link that has none.
const kernel::LinkCounters* UsableCounters(const kernel::LinkMessage& link,
                                           const logger::CollectorLogger& logger) {
  if (!link.hasAttributes) {
    logger.Debug("No netlink attributes, skipping");
    return nullptr;
  }
  // The pointer leads into `link`, so it is valid only as long as the dump that holds the link.
  if (link.stats64) return &*link.stats64;
  if (link.stats) return &*link.stats;
  logger.Debug("No netlink stats, skipping");
  return nullptr;
}

}  // namespace

NetDevCollector::NetDevCollector(const logger::CollectorLogger& logger, LinkSource links,
                                 std::shared_ptr<const DeviceFilter> filter)
    : logger_(logger),
      links_(std::move(links)),
      filter_(filter != nullptr ? std::move(filter) : std::make_shared<const DeviceFilter>()) {}

// Adapts the plain link source to what Scrape asks for. The selector and the size are ignored, so
// every link is dumped and Collect does the filtering. The source is captured by copy, which keeps
// the scrape independent of this collector's lifetime.
Scrape NetDevCollector::OwnScrape() const {
  return Scrape(
      filter_,
      [links = links_](const kernel::LinkSelector&, size_t) -> util::Result<kernel::LinkDump> {
        auto dumped = links();
        if (!dumped) return dumped.error();
        kernel::LinkDump dump;
        dump.links = std::move(*dumped);
        return dump;
      });
}

prom::DescPtr NetDevCollector::MetricDesc(std::string_view name,
                                          const std::vector<std::string>& labelNames) {
  // The name alone is the cache key: labels passed with a name that is already cached have no
  // effect.
  return metricDescs_.GetOrBuild(name, [&] {
    return prom::NewDesc(fmt::format("node_{}_{}_total", subsystem_, name),
                         fmt::format("Network device statistic {}.", name), labelNames);
  });
}

util::Result<NetDevStats> NetDevCollector::NetlinkStats() const {
  auto dumped = links_();
  if (!dumped) return dumped.error();
  return ParseNetlinkStats(*dumped);
}

NetDevStats NetDevCollector::ParseNetlinkStats(
    std::span<const kernel::LinkMessage> linkMessages) const {
  NetDevStats stats;
  for (const kernel::LinkMessage& link : linkMessages) {
    if (!filter_->Keeps(link.name)) continue;
    const kernel::LinkCounters* counters = UsableCounters(link, logger_);
    // A link without counters is skipped before the assignment below, so it does not displace an
    // earlier link of the same name that had some.
    if (counters == nullptr) continue;
    DeviceStats device;
    for (size_t i = 0; i < kernel::kLinkCounterCount; ++i) {
      device.emplace(kLinkStatisticNames[i], (*counters)[i]);
    }
    stats[link.name] = std::move(device);
  }
  return stats;
}

// With receive_dropped 5 and receive_missed_errors 3, the map ends up with receive_drop 8 and
// neither of the old names. If receive_dropped is absent, the rule is skipped and
// receive_missed_errors stays under its own name.
void NetDevCollector::Legacy(DeviceStats& stats) {
  for (const LegacyRule& rule : LegacyRules()) {
    auto from = stats.find(rule.from);
    if (from == stats.end()) continue;
    uint64_t total = from->second;  // unsigned: the sum wraps modulo 2^64
    stats.erase(from);
    for (std::string_view name : rule.added) {
      auto added = stats.find(name);
      // An absent addend counts as zero; the rest are still summed.
      if (added == stats.end()) continue;
      total += added->second;
      stats.erase(added);
    }
    stats.insert_or_assign(std::string(rule.to), total);
  }
}

// Emits what `legacy` over getNetDevStats() gives, without building the
// per-device maps: at thousands of devices they were most of the scrape's
// allocations.
void NetDevCollector::Collect(Scrape& scrape, prom::MetricSink& sink) {
  const util::Result<kernel::LinkDump>& dumped = scrape.Links();
  if (!dumped) {
    logger_.Error("couldn't get netstats", {{"error", dumped.error()}});
    sink.ReportFailure();
    return;
  }
  // Borrows the name and the counters from the dump, which outlives the vector, so nothing is
  // copied per device.
  struct Device {
    std::string_view name;
    const kernel::LinkCounters* counters;
  };
  std::vector<Device> devices;
  devices.reserve(dumped->links.size());
  for (const kernel::LinkMessage& link : dumped->links) {
    // The filter comes first so that a device it drops leaves no debug record about missing
    // counters.
    if (!filter_->Keeps(link.name)) continue;
    if (const kernel::LinkCounters* counters = UsableCounters(link, logger_)) {
      devices.push_back({link.name, counters});
    }
  }
  if (devices.empty()) return;
  // The sort has to be stable: links of the same name keep their dump order, which is what lets
  // the loop below take the last of them.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const Device& a, const Device& b) { return a.name < b.name; });

  const std::vector<LegacyStatistic>& statistics = LegacyStatistics();
  const std::vector<std::string> labelNames = {"device"};
  std::vector<prom::DescPtr> descs;
  descs.reserve(statistics.size());
  // descs[k] belongs to statistics[k]. Looking them up here takes the cache's lock once per
  // statistic instead of once per device and statistic.
  for (const LegacyStatistic& s : statistics) descs.push_back(MetricDesc(s.name, labelNames));

  for (size_t d = 0; d < devices.size(); ++d) {
    // Of links with the same name, the last one dumped stands.
    if (d + 1 < devices.size() && devices[d + 1].name == devices[d].name) continue;
    const kernel::LinkCounters& counters = *devices[d].counters;
    const std::string_view device = devices[d].name;
    for (size_t k = 0; k < statistics.size(); ++k) {
      uint64_t total = 0;  // unsigned: the sum wraps modulo 2^64
      // Visits the set bits from the lowest up: countr_zero gives the index and set &= set - 1
      // clears that bit. For 32832 it adds counter 6, then counter 15, then stops.
      for (uint32_t set = statistics[k].counters; set != 0; set &= set - 1) {
        total += counters[static_cast<size_t>(std::countr_zero(set))];
      }
      // The sum is exact in 64 bits, but as a double a total above 2^53 may be rounded.
      SendMetric(sink, logger_, descs[k], prom::ValueType::kCounter, static_cast<double>(total),
                 {device});
    }
  }
}

}  // namespace corvane::collectors
