/*
 * Sends the connection-tracking count, limit and statistics as gauges, in that order. The count is
 * opened through the scrape; the limit and the statistics are read under procRoot_, and only for a
 * host-wide scrape. After each failed read HandleErr decides whether the next step still runs, so
 * a missing file skips its own gauges and another error ends the collection.
 */
#include "collectors/conntrack.h"

#include <utility>

#include "collectors/send.h"
#include "kernel/conntrack.h"

namespace corvane::collectors {
namespace {

// The names passed in already carry their nf_conntrack prefix, so the subsystem is left empty.
// There are no labels, so each descriptor can stand for only one sample per scrape.
prom::DescPtr GaugeDesc(std::string_view name, std::string help) {
  return prom::NewDesc(prom::BuildFqName("node", "", name), std::move(help), {});
}

}  // namespace

// The logger is kept by reference and must outlive the collector.
ConntrackCollector::ConntrackCollector(std::string procRoot, const logger::CollectorLogger& logger)
    : procRoot_(std::move(procRoot)),
      current_(GaugeDesc("nf_conntrack_entries",
                         "Number of currently allocated flow entries for connection tracking.")),
      limit_(GaugeDesc("nf_conntrack_entries_limit", "Maximum size of connection tracking table.")),
      found_(GaugeDesc("nf_conntrack_stat_found",
                       "Number of searched entries which were successful.")),
      invalid_(GaugeDesc("nf_conntrack_stat_invalid",
                         "Number of packets seen which can not be tracked.")),
      ignore_(
          GaugeDesc("nf_conntrack_stat_ignore",
                    "Number of packets seen which are already connected to a conntrack entry.")),
      insert_(GaugeDesc("nf_conntrack_stat_insert", "Number of entries inserted into the list.")),
      insertFailed_(
          GaugeDesc("nf_conntrack_stat_insert_failed",
                    "Number of entries for which list insertion was attempted but failed.")),
      drop_(GaugeDesc("nf_conntrack_stat_drop",
                      "Number of packets dropped due to conntrack failure.")),
      earlyDrop_(GaugeDesc("nf_conntrack_stat_early_drop",
                           "Number of dropped conntrack entries to make room for new ones, if "
                           "maximum table size was reached.")),
      searchRestart_(GaugeDesc("nf_conntrack_stat_search_restart",
                               "Number of conntrack table lookups which had to be restarted due to "
                               "hashtable resizes.")),
      logger_(logger) {}

util::Result<void> ConntrackCollector::HandleErr(const util::Error& err,
                                                 prom::MetricSink& sink) const {
  if (util::IsNotExist(err)) {
    logger_.Debug("conntrack probably not loaded");
    // Success here makes the caller's !HandleErr test false, so a missing count file still lets
    // the limit be tried.
    return {};
  }
  logger_.Error("failed to retrieve conntrack stats", {{"error", err}});
  sink.ReportFailure();
  return err;
}

void ConntrackCollector::Collect(Scrape& scrape, prom::MetricSink& sink) {
  auto gauge = [&](const prom::DescPtr& desc, uint64_t v) {
    // A double holds whole numbers exactly up to 2^53; larger values are rounded.
    SendMetric(sink, logger_, desc, prom::ValueType::kGauge, static_cast<double>(v));
  };
  auto countFile = scrape.OpenProcFile(procRoot_, "sys/net/netfilter/nf_conntrack_count");
  auto count =
      countFile ? kernel::ReadUintFromFile(*countFile) : util::Result<uint64_t>(countFile.error());
  // When the count cannot be read no sample is sent, so a missing file never shows up as an empty
  // table.
  if (count) {
    gauge(current_, *count);
  } else if (!HandleErr(count.error(), sink)) {
    return;
  }
  // The table's limit is the host's; its statistics are left to the host's path too.
  if (!scrape.HostWide()) return;
  if (auto max = kernel::ReadUintFromFile(procRoot_ + "/sys/net/netfilter/nf_conntrack_max"); max) {
    gauge(limit_, *max);
  } else if (!HandleErr(max.error(), sink)) {
    return;
  }
  // The eight statistics come from one result, so either all of them are sent or none.
  auto stats = kernel::GetConntrackStatistics(procRoot_);
  if (!stats) {
    (void)HandleErr(stats.error(), sink);
    // This is the last step, so it ends here whether the file was missing or the read failed, and
    // HandleErr's answer is not needed.
    return;
  }
  gauge(found_, stats->found);
  gauge(invalid_, stats->invalid);
  gauge(ignore_, stats->ignore);
  gauge(insert_, stats->insert);
  gauge(insertFailed_, stats->insertFailed);
  gauge(drop_, stats->drop);
  gauge(earlyDrop_, stats->earlyDrop);
  gauge(searchRestart_, stats->searchRestart);
}

}  // namespace corvane::collectors
