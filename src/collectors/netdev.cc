#include "collectors/netdev.h"

#include <fmt/format.h>

#include <utility>

#include "collectors/send.h"

namespace corvane::collectors {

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

struct LegacyRule {
  std::string_view from;
  std::vector<std::string_view> added;
  std::string_view to;
};

const std::vector<LegacyRule>& LegacyRules() {
  static const std::vector<LegacyRule> rules = {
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
  return rules;
}

}  // namespace

NetDevCollector::NetDevCollector(const logger::CollectorLogger& logger, LinkSource links)
    : logger(logger), links(std::move(links)) {}

prom::DescPtr NetDevCollector::metricDesc(std::string_view name,
                                          const std::vector<std::string>& labelNames) {
  return metricDescs.GetOrBuild(name, [&] {
    return prom::NewDesc(fmt::format("node_{}_{}_total", subsystem, name),
                         fmt::format("Network device statistic {}.", name), labelNames);
  });
}

util::Result<netDevStats> NetDevCollector::netlinkStats() const {
  auto dumped = links();
  if (!dumped) return dumped.error();
  return parseNetlinkStats(*dumped);
}

netDevStats NetDevCollector::parseNetlinkStats(
    std::span<const kernel::LinkMessage> linkMessages) const {
  netDevStats stats;
  for (const kernel::LinkMessage& link : linkMessages) {
    if (!link.hasAttributes) {
      logger.Debug("No netlink attributes, skipping");
      continue;
    }
    const kernel::LinkCounters* counters = link.stats64 ? &*link.stats64
                                           : link.stats ? &*link.stats
                                                        : nullptr;
    if (counters == nullptr) {
      logger.Debug("No netlink stats, skipping");
      continue;
    }
    DeviceStats device;
    for (size_t i = 0; i < kernel::kLinkCounterCount; ++i) {
      device.emplace(kLinkStatisticNames[i], (*counters)[i]);
    }
    stats[link.name] = std::move(device);
  }
  return stats;
}

void NetDevCollector::legacy(DeviceStats& stats) {
  for (const LegacyRule& rule : LegacyRules()) {
    auto from = stats.find(rule.from);
    if (from == stats.end()) continue;
    uint64_t total = from->second;  // unsigned: the sum wraps modulo 2^64
    stats.erase(from);
    for (std::string_view name : rule.added) {
      auto added = stats.find(name);
      if (added == stats.end()) continue;
      total += added->second;
      stats.erase(added);
    }
    stats.insert_or_assign(std::string(rule.to), total);
  }
}

void NetDevCollector::Collect(prom::MetricSink& sink) {
  auto stats = getNetDevStats();
  if (!stats) {
    logger.Error("couldn't get netstats", {{"error", stats.error()}});
    return;
  }
  const std::vector<std::string> labelNames = {"device"};
  for (auto& [device, deviceStats] : *stats) {
    legacy(deviceStats);
    for (const auto& [name, value] : deviceStats) {
      SendMetric(sink, logger, metricDesc(name, labelNames), prom::ValueType::kCounter,
                 static_cast<double>(value), {device});
    }
  }
}

}  // namespace corvane::collectors
