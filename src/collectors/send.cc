/*
 * Checks each sample against its descriptor and forwards it, or logs and drops it.
 */
#include "collectors/send.h"

namespace corvane::collectors {

void SendMetric(prom::MetricSink& sink, const logger::CollectorLogger& logger,
                const prom::DescPtr& desc, prom::ValueType type, double value,
                std::span<const std::string_view> labelValues) {
  if (auto checked = prom::CheckConstMetric(*desc, labelValues); !checked) {
    logger.Error("dropping invalid metric",
                 {{"metric", desc->FqName()}, {"error", checked.error()}});
    return;
  }
  // Label values are stored only after the check, so dropped samples leave none behind.
  sink.Send(desc, type, value, sink.Labels(labelValues));
}

}  // namespace corvane::collectors
