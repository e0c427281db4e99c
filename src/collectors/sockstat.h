// sockStatCollector: socket usage per protocol from /proc/net/sockstat (IPv4) and
// /proc/net/sockstat6 (IPv6), as gauges node_sockstat_<PROTOCOL>_<state> and
// node_sockstat_sockets_used.
//
// Both files are read afresh at every scrape. A missing file is skipped with a
// debug record; any other failure of either file, or of the proc root, logs an
// error, is reported to the sink and emits nothing, the IPv4 metrics included. Page counts become
// bytes with the page size taken once at construction. No mutable state: Collect may run for
// several scrapes at once.
#ifndef CORVANE_COLLECTORS_SOCKSTAT_H_
#define CORVANE_COLLECTORS_SOCKSTAT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "collectors/scrape.h"
#include "kernel/sockstat.h"
#include "logger/collector_logger.h"
#include "prom/metric.h"

namespace corvane::collectors {

// The system's memory page size in bytes, asked of the system on the first call only.
int64_t SystemPageSize();

class SockStatCollector : public Collector {
 public:
  explicit SockStatCollector(
      std::string procRoot = "/proc",
      const logger::CollectorLogger& logger = logger::DefaultCollectorLogger(),
      int64_t pageSize = SystemPageSize());

  using Collector::Collect;
  void Collect(Scrape& scrape, prom::MetricSink& sink) override;

 private:
  // One of the two files of the scrape's namespace.
  util::Result<kernel::SocketStats> Read(Scrape& scrape, std::string_view relative) const;

  // Emits the metrics of one table, if there is one; sockets_used only for
  // IPv4, the host-wide page counts only where they belong.
  void Update(prom::MetricSink& sink, bool isIpv6, const std::optional<kernel::SocketStats>& stats,
              bool hostWide) const;

  // Fixed after construction.
  const std::string procRoot_;
  const logger::CollectorLogger& logger_;
  const int64_t pageSize_;
};

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_SOCKSTAT_H_
