#include "collectors/conntrack.h"

#include <utility>

#include "collectors/send.h"
#include "kernel/conntrack.h"

namespace corvane::collectors {
namespace {

prom::DescPtr gaugeDesc(std::string_view name, std::string help) {
  return prom::NewDesc(prom::BuildFQName("node", "", name), std::move(help), {});
}

}  // namespace

conntrackCollector::conntrackCollector(std::string procRoot, const logger::CollectorLogger& logger)
    : procRoot_(std::move(procRoot)),
      current(gaugeDesc("nf_conntrack_entries",
                        "Number of currently allocated flow entries for connection tracking.")),
      limit(gaugeDesc("nf_conntrack_entries_limit", "Maximum size of connection tracking table.")),
      found(gaugeDesc("nf_conntrack_stat_found",
                      "Number of searched entries which were successful.")),
      invalid(gaugeDesc("nf_conntrack_stat_invalid",
                        "Number of packets seen which can not be tracked.")),
      ignore(gaugeDesc("nf_conntrack_stat_ignore",
                       "Number of packets seen which are already connected to a conntrack entry.")),
      insert(gaugeDesc("nf_conntrack_stat_insert", "Number of entries inserted into the list.")),
      insertFailed(
          gaugeDesc("nf_conntrack_stat_insert_failed",
                    "Number of entries for which list insertion was attempted but failed.")),
      drop(gaugeDesc("nf_conntrack_stat_drop",
                     "Number of packets dropped due to conntrack failure.")),
      earlyDrop(gaugeDesc("nf_conntrack_stat_early_drop",
                          "Number of dropped conntrack entries to make room for new ones, if "
                          "maximum table size was reached.")),
      searchRestart(gaugeDesc("nf_conntrack_stat_search_restart",
                              "Number of conntrack table lookups which had to be restarted due to "
                              "hashtable resizes.")),
      logger(logger) {}

util::Result<void> conntrackCollector::handleErr(const util::Error& err) const {
  if (util::IsNotExist(err)) {
    logger.Debug("conntrack probably not loaded");
    return {};
  }
  logger.Error("failed to retrieve conntrack stats", {{"error", err}});
  return err;
}

void conntrackCollector::Collect(prom::MetricSink& sink) {
  auto gauge = [&](const prom::DescPtr& desc, uint64_t v) {
    SendMetric(sink, logger, desc, prom::ValueType::kGauge, static_cast<double>(v));
  };
  if (auto count = kernel::readUintFromFile(procRoot_ + "/sys/net/netfilter/nf_conntrack_count");
      count) {
    gauge(current, *count);
  } else if (!handleErr(count.error())) {
    return;
  }
  if (auto max = kernel::readUintFromFile(procRoot_ + "/sys/net/netfilter/nf_conntrack_max"); max) {
    gauge(limit, *max);
  } else if (!handleErr(max.error())) {
    return;
  }
  auto stats = kernel::getConntrackStatistics(procRoot_);
  if (!stats) {
    (void)handleErr(stats.error());
    return;
  }
  gauge(found, stats->found);
  gauge(invalid, stats->invalid);
  gauge(ignore, stats->ignore);
  gauge(insert, stats->insert);
  gauge(insertFailed, stats->insertFailed);
  gauge(drop, stats->drop);
  gauge(earlyDrop, stats->earlyDrop);
  gauge(searchRestart, stats->searchRestart);
}

}  // namespace corvane::collectors
