#include "collectors/sockstat.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

#include "collectors/send.h"
#include "kernel/fs_root.h"
#include "prom/desc.h"

namespace corvane::collectors {
namespace {

struct ssPair {
  std::string_view name;
  std::optional<int64_t> v;
};

void sendGauge(prom::MetricSink& sink, const logger::CollectorLogger& logger,
               const std::string& name, std::string help, int64_t value) {
  SendMetric(sink, logger,
             prom::NewDesc(prom::BuildFQName("node", "sockstat", name), std::move(help), {}),
             prom::ValueType::kGauge, static_cast<double>(value));
}

}  // namespace

int64_t SystemPageSize() {
  static const int64_t pageSize = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<int64_t>(n) : int64_t{4096};
  }();
  return pageSize;
}

sockStatCollector::sockStatCollector(std::string procRoot, const logger::CollectorLogger& logger,
                                     int64_t pageSize)
    : procRoot_(std::move(procRoot)), logger(logger), pageSize_(pageSize) {}

void sockStatCollector::Collect(prom::MetricSink& sink) {
  if (auto root = kernel::ExamineProcRoot(procRoot_); !root) {
    logger.Error("failed to open procfs", {{"error", root.error()}});
    return;
  }
  std::optional<kernel::SocketStats> v4;
  if (auto s = kernel::readSockstat(procRoot_ + "/net/sockstat"); s) {
    v4 = std::move(*s);
  } else if (util::IsNotExist(s.error())) {
    logger.Debug("IPv4 sockstat statistics not found, skipping");
  } else {
    logger.Error("failed to get IPv4 sockstat data", {{"error", s.error()}});
    return;
  }
  std::optional<kernel::SocketStats> v6;
  if (auto s = kernel::readSockstat(procRoot_ + "/net/sockstat6"); s) {
    v6 = std::move(*s);
  } else if (util::IsNotExist(s.error())) {
    logger.Debug("IPv6 sockstat statistics not found, skipping");
  } else {
    logger.Error("failed to get IPv6 sockstat data", {{"error", s.error()}});
    return;
  }
  update(sink, false, v4);
  update(sink, true, v6);
}

void sockStatCollector::update(prom::MetricSink& sink, bool isIPv6,
                               const std::optional<kernel::SocketStats>& stats) const {
  if (!stats) return;
  if (!isIPv6 && stats->used) {
    sendGauge(sink, logger, "sockets_used", "Number of IPv4 sockets in use.", *stats->used);
  }
  for (const kernel::ProtocolSocketStats& p : stats->protocols) {
    std::optional<int64_t> memBytes;
    if (p.mem) {
      // Wraps like two's complement instead of overflowing a signed product.
      memBytes =
          static_cast<int64_t>(static_cast<uint64_t>(*p.mem) * static_cast<uint64_t>(pageSize_));
    }
    const ssPair pairs[] = {{"inuse", p.inuse},     {"orphan", p.orphan}, {"tw", p.tw},
                            {"alloc", p.alloc},     {"mem", p.mem},       {"memory", p.memory},
                            {"mem_bytes", memBytes}};
    for (const ssPair& pair : pairs) {
      if (!pair.v) continue;
      sendGauge(sink, logger, fmt::format("{}_{}", p.protocol, pair.name),
                fmt::format("Number of {} sockets in state {}.", p.protocol, pair.name), *pair.v);
    }
  }
}

}  // namespace corvane::collectors
