/*
 * Turns the outcome of one finished scrape into samples about the service itself: time and success
 * by collector, totals, HTTP answers, build labels and process figures. The constructor builds the
 * descriptors once, and Collect gets the measured times and the collection count from its caller
 * rather than measuring them. Samples go out through the local Send, and CollectProcess runs last,
 * so a failed read there does not hold back the figures sent before it.
 */
#include "exporter/self_metrics.h"

#include <string>
#include <utility>

#include "kernel/process_stats.h"

namespace corvane::exporter {
namespace {

void Send(prom::MetricSink& sink, const prom::DescPtr& desc, prom::ValueType type, double value,
          std::span<const std::string_view> labelValues = {}) {
  // The descriptors and label values are fixed here and always valid.
  if (prom::CheckConstMetric(*desc, labelValues)) {
    // A sample whose label values fail the check is left out without an error, so a new call has
    // to pass its values in the order of the descriptor's label names.
    sink.Send(desc, type, value, sink.Labels(labelValues));
  }
}

}  // namespace

// The logger is kept by reference and must outlive this object; the request counts are shared and
// stay alive with it.
SelfMetrics::SelfMetrics(BuildInfo build, std::shared_ptr<const server::RequestCounts> requests,
                         std::string procRoot, const logger::CollectorLogger& logger)
    : requests_(std::move(requests)),
      procRoot_(std::move(procRoot)),
      logger_(logger),
      buildLabels_{std::move(build.version), std::move(build.revision),
                   std::move(build.netclassSource)} {
  duration_ =
      prom::NewDesc("corvane_scrape_collector_duration_seconds",
                    "Wall time of the collector in this scrape, in seconds.", {"collector"});
  success_ = prom::NewDesc(
      "corvane_scrape_collector_success",
      "1 if the collector read its sources without a failure in this scrape, 0 otherwise.",
      {"collector"});
  scrapeDuration_ = prom::NewDesc("corvane_scrape_duration_seconds",
                                  "Wall time of this scrape's collection, every collector, in "
                                  "seconds.",
                                  {});
  collections_ = prom::NewDesc(
      "corvane_scrape_collections_total",
      "Collections of the kernel's state made for the metrics path since the service started; "
      "requests that arrive while one runs share the next.",
      {});
  requestsTotal_ = prom::NewDesc(
      "corvane_http_requests_total",
      "HTTP answers of the service since it started, by route (or other) and status code.",
      {"path", "code"});
  buildInfo_ = prom::NewDesc(
      "corvane_build_info",
      "A metric with a constant '1' value labeled by the version and the git revision of the "
      "build.",
      {"version", "revision", "netclass_source"});
  cpu_ = prom::NewDesc("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", {});
  resident_ = prom::NewDesc("process_resident_memory_bytes", "Resident memory size in bytes.", {});
  virtual_ = prom::NewDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {});
  openFds_ = prom::NewDesc("process_open_fds", "Number of open file descriptors.", {});
  maxFds_ = prom::NewDesc("process_max_fds", "Maximum number of open file descriptors.", {});
  startTime_ = prom::NewDesc("process_start_time_seconds",
                             "Start time of the process since unix epoch in seconds.", {});
}

void SelfMetrics::Collect(std::span<const CollectorOutcome> collectors, double scrapeSeconds,
                          uint64_t collections, prom::MetricSink& sink) const {
  using prom::ValueType;
  for (const CollectorOutcome& c : collectors) {
    const std::string_view name[] = {c.name};
    Send(sink, duration_, ValueType::kGauge, c.seconds, name);
    Send(sink, success_, ValueType::kGauge, c.failed ? 0 : 1, name);
  }
  Send(sink, scrapeDuration_, ValueType::kGauge, scrapeSeconds);
  // Sample values are doubles, which hold whole numbers exactly up to 2^53, far beyond what this
  // count reaches.
  Send(sink, collections_, ValueType::kCounter, static_cast<double>(collections));
  if (requests_ != nullptr) {
    for (const server::RequestCounts::Entry& e : requests_->Snapshot()) {
      // The string needs a name of its own: labels holds a view into it, and a temporary would be
      // gone before Send reads it. Status 404 becomes the label value "404".
      const std::string code = std::to_string(e.status);
      const std::string_view labels[] = {e.path, code};
      Send(sink, requestsTotal_, ValueType::kCounter, static_cast<double>(e.count), labels);
    }
  }
  const std::vector<std::string_view> build(buildLabels_.begin(), buildLabels_.end());
  Send(sink, buildInfo_, ValueType::kGauge, 1, build);
  CollectProcess(sink);
}

void SelfMetrics::CollectProcess(prom::MetricSink& sink) const {
  using prom::ValueType;
  // The figures are read together before the first is sent, so a failure leaves out the whole
  // group rather than part of it.
  const util::Result<kernel::ProcessStats> p = kernel::ReadProcessStats(procRoot_);
  if (!p) {
    logger_.Error("could not read the process's own figures", {{"error", p.error()}});
    return;
  }
  // CPU time can only grow while the process lives, hence a counter; the figures below can fall
  // or, like the start time, are plain readings.
  Send(sink, cpu_, ValueType::kCounter, p->cpuSeconds);
  Send(sink, resident_, ValueType::kGauge, static_cast<double>(p->residentBytes));
  Send(sink, virtual_, ValueType::kGauge, static_cast<double>(p->virtualBytes));
  Send(sink, openFds_, ValueType::kGauge, static_cast<double>(p->openFds));
  Send(sink, maxFds_, ValueType::kGauge, static_cast<double>(p->maxFds));
  Send(sink, startTime_, ValueType::kGauge, p->startTimeSeconds);
}

}  // namespace corvane::exporter
