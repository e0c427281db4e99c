// SendMetric: how every collector hands a sample to the scrape.
//
// The sample is built as a constant metric; one that cannot be built (an invalid
// descriptor, a wrong number of label values, a label value that is not valid
// UTF-8) is dropped with one error record "dropping invalid metric" carrying the
// attributes `metric` (the name) and `error`, so that all collectors report such
// samples alike and none ever ends the process. Thread-safe.
#ifndef CORVANE_COLLECTORS_SEND_H_
#define CORVANE_COLLECTORS_SEND_H_

#include <string>
#include <vector>

#include "logger/collector_logger.h"
#include "prom/metric.h"

namespace corvane::collectors {

void SendMetric(prom::MetricSink& sink, const logger::CollectorLogger& logger,
                const prom::DescPtr& desc, prom::ValueType type, double value,
                std::vector<std::string> labelValues = {});

}  // namespace corvane::collectors

#endif  // CORVANE_COLLECTORS_SEND_H_
