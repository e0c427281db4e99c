// Metric samples and the collector interface.
//
// ConstMetric is one sample: a descriptor, a value type, a double value and one
// label value per variable label of the descriptor. NewConstMetric validates it;
// a collector that cannot build a metric drops it (see collectors/send.h).
// Metric is what every collector implements; a scrape passes it a MetricSink that
// appends to the scrape's own vector and carries a flag a collector raises when
// its source failed, so that the scrape can tell a failed collector from one
// with nothing to say. A sink belongs to one scrape and one thread: a collector
// that reads on helper threads reports from its collecting thread only.
#ifndef CORVANE_PROM_METRIC_H_
#define CORVANE_PROM_METRIC_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "prom/desc.h"
#include "util/result.h"

namespace corvane::prom {

enum class ValueType { kCounter, kGauge, kUntyped };

struct ConstMetric {
  DescPtr desc;
  ValueType type = ValueType::kUntyped;
  double value = 0;
  std::vector<std::string> labelValues;
  // Set for a metric that cannot render itself; gathering reports it. Held by
  // pointer so that a sample stays small (72 bytes, not 112): a scrape holds
  // tens of thousands of them and walks them once per family.
  std::shared_ptr<const util::Error> error;
};

// Builds a sample. Fails with the descriptor's own error, when the number of
// label values differs from the descriptor's labels, or when a label value is
// not valid UTF-8.
util::Result<ConstMetric> NewConstMetric(DescPtr desc, ValueType type, double value,
                                         std::vector<std::string> labelValues);

// A metric that reports `error` when gathered.
ConstMetric NewInvalidMetric(DescPtr desc, util::Error error);

class MetricSink {
 public:
  void Send(ConstMetric m) { metrics_.push_back(std::move(m)); }
  std::vector<ConstMetric>& Metrics() { return metrics_; }

  // Raised by a collector where it logs a failure of its source at error level;
  // never by a sample dropped as invalid, nor by a source that is merely absent.
  // Stays raised until reset.
  void ReportFailure() { failed_ = true; }
  bool Failed() const { return failed_; }
  void ResetFailure() { failed_ = false; }

 private:
  std::vector<ConstMetric> metrics_;
  bool failed_ = false;
};

// A collector: emits zero or more metrics into the sink at every scrape, reports
// its own failures by logging and by the sink's failure flag, and never returns
// them. Collect may run for two
// scrapes at once, so implementations must allow concurrent calls.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(MetricSink& sink) = 0;
};

}  // namespace corvane::prom

#endif  // CORVANE_PROM_METRIC_H_
