/*
 * Reports the kernel's socket usage tables as gauges, one table for IPv4 and one for IPv6. Collect
 * checks the proc root, reads both files into optionals and only then calls Update for each, so an
 * error in the second file is found before anything of the first is sent. Update leaves out values
 * that the table lacks and, outside the host's scrape, those that belong to the whole machine.
 */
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

// The values of /proc/net/sockstat that every namespace shows alike: the
// machine's, which only the host's scrape reports.
bool IsHostWide(std::string_view protocol, std::string_view name) {
  // The match is exact: "memory" is a different field from "mem" and is reported for every
  // namespace, and "TCP6" is not "TCP".
  if (name == "mem" || name == "mem_bytes") return true;
  return protocol == "TCP" && (name == "alloc" || name == "orphan");
}

// A field of a protocol's line under its metric suffix; `v` is empty when the table has no such
// field.
struct SsPair {
  std::string_view name;
  std::optional<int64_t> v;
};

// The descriptor is built on each call because the metric names depend on the protocols found in
// the file.
void SendGauge(prom::MetricSink& sink, const logger::CollectorLogger& logger,
               const std::string& name, std::string help, int64_t value) {
  SendMetric(sink, logger,
             prom::NewDesc(prom::BuildFqName("node", "sockstat", name), std::move(help), {}),
             prom::ValueType::kGauge, static_cast<double>(value));
}

}  // namespace

int64_t SystemPageSize() {
  // A function-local static is initialised once even when several threads call at the same time.
  // sysconf gives -1 on failure, and 4096 then stands in so that the page size stays positive.
  static const int64_t kPageSize = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<int64_t>(n) : int64_t{4096};
  }();
  return kPageSize;
}

SockStatCollector::SockStatCollector(std::string procRoot, const logger::CollectorLogger& logger,
                                     int64_t pageSize)
    : procRoot_(std::move(procRoot)), logger_(logger), pageSize_(pageSize) {}

void SockStatCollector::Collect(Scrape& scrape, prom::MetricSink& sink) {
  // Checked first because a missing root would otherwise look like two missing files, which are
  // skipped at debug level without reporting a failure.
  if (auto root = kernel::ExamineProcRoot(procRoot_); !root) {
    logger_.Error("failed to open procfs", {{"error", root.error()}});
    sink.ReportFailure();
    return;
  }
  // Stays empty when the file is missing, and Update then does nothing for this table.
  std::optional<kernel::SocketStats> v4;
  if (auto s = Read(scrape, "net/sockstat"); s) {
    v4 = std::move(*s);
  } else if (util::IsNotExist(s.error())) {
    logger_.Debug("IPv4 sockstat statistics not found, skipping");
  } else {
    logger_.Error("failed to get IPv4 sockstat data", {{"error", s.error()}});
    sink.ReportFailure();
    return;
  }
  std::optional<kernel::SocketStats> v6;
  if (auto s = Read(scrape, "net/sockstat6"); s) {
    v6 = std::move(*s);
  } else if (util::IsNotExist(s.error())) {
    logger_.Debug("IPv6 sockstat statistics not found, skipping");
  } else {
    logger_.Error("failed to get IPv6 sockstat data", {{"error", s.error()}});
    sink.ReportFailure();
    return;
  }
  Update(sink, false, v4, scrape.HostWide());
  Update(sink, true, v6, scrape.HostWide());
}

util::Result<kernel::SocketStats> SockStatCollector::Read(Scrape& scrape,
                                                          std::string_view relative) const {
  auto file = scrape.OpenProcFile(procRoot_, relative);
  // The error is passed on as it is, since Collect tells a missing file from other failures by it.
  if (!file) return file.error();
  return kernel::ReadSockstat(*file);
}

void SockStatCollector::Update(prom::MetricSink& sink, bool isIpv6,
                               const std::optional<kernel::SocketStats>& stats,
                               bool hostWide) const {
  if (!stats) return;
  if (!isIpv6 && stats->used) {
    SendGauge(sink, logger_, "sockets_used", "Number of IPv4 sockets in use.", *stats->used);
  }
  for (const kernel::ProtocolSocketStats& p : stats->protocols) {
    std::optional<int64_t> memBytes;
    // Three pages of 4096 bytes give a mem_bytes of 12288; without a page count memBytes stays
    // empty and is skipped below.
    if (p.mem) {
      // Wraps like two's complement instead of overflowing a signed product.
      memBytes =
          static_cast<int64_t>(static_cast<uint64_t>(*p.mem) * static_cast<uint64_t>(pageSize_));
    }
    const SsPair pairs[] = {{"inuse", p.inuse},     {"orphan", p.orphan}, {"tw", p.tw},
                            {"alloc", p.alloc},     {"mem", p.mem},       {"memory", p.memory},
                            {"mem_bytes", memBytes}};
    for (const SsPair& pair : pairs) {
      // Tests for presence, not for the number: a field that is there with the value 0 is still
      // sent.
      if (!pair.v) continue;
      // The kernel counts TCP's allocated and orphaned sockets and the pages of
      // TCP and UDP for the whole host, not per namespace.
      if (!hostWide && IsHostWide(p.protocol, pair.name)) continue;
      // An `inuse` of 5 on the TCP line becomes node_sockstat_TCP_inuse 5. The IPv6 file calls its
      // protocols TCP6, UDP6 and so on, so the two tables do not produce the same names.
      SendGauge(sink, logger_, fmt::format("{}_{}", p.protocol, pair.name),
                fmt::format("Number of {} sockets in state {}.", p.protocol, pair.name), *pair.v);
    }
  }
}

}  // namespace corvane::collectors
