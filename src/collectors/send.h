// SendMetric: how every collector hands a sample to the scrape.
//
// The sample is checked as a constant metric; one that fails (an invalid
// descriptor, a wrong number of label values, a label value that is not valid
// UTF-8) is dropped with one error record "dropping invalid metric" carrying the
// attributes `metric` (the name) and `error`, so that all collectors report such
// samples alike and none ever ends the process. The label values are copied
// into the scrape's store. Thread-safe.
#ifndef CORVANE_COLLECTORS_SEND_H_
#define CORVANE_COLLECTORS_SEND_H_

#include <initializer_list>
#include <span>
#include <string_view>

#include "logger/collector_logger.h"
#include "prom/metric.h"

namespace corvane::collectors {

void SendMetric(prom::MetricSink& sink, const logger::CollectorLogger& logger,
                const prom::DescPtr& desc, prom::ValueType type, double value,
                std::span<const std::string_view> labelValues);

inline void SendMetric(prom::MetricSink& sink, const logger::CollectorLogger& logger,
                       const prom::DescPtr& desc, prom::ValueType type, double value,
                       std::initializer_list<std::string_view> labelValues = {}) {
  SendMetric(sink, logger, desc, type, value, {labelValues.begin(), labelValues.size()});
}

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_SEND_H_
