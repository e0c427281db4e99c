/*
 * Moves a metric that could be built into the sink; when the build fails it logs through the
 * caller's logger and returns, without calling ReportFailure on the sink.
 */
#include "collectors/send.h"

namespace corvane::collectors {

void SendMetric(prom::MetricSink& sink, const logger::CollectorLogger& logger,
                const prom::DescPtr& desc, prom::ValueType type, double value,
                std::vector<std::string> labelValues) {
  auto metric = prom::NewConstMetric(desc, type, value, std::move(labelValues));
  if (!metric) {
    logger.Error("dropping invalid metric",
                 {{"metric", desc->FqName()}, {"error", metric.error()}});
    return;
  }
  sink.Send(std::move(*metric));
}

}  // namespace corvane::collectors
