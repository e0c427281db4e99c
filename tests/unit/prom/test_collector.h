// A collector made of a function, and a scrape of a few collectors, for tests
// of gathering and exposition.
#ifndef CORVANE_TESTS_UNIT_PROM_TEST_COLLECTOR_H_
#define CORVANE_TESTS_UNIT_PROM_TEST_COLLECTOR_H_

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/gather.h"
#include "prom/metric.h"

namespace corvane::prom {

class FuncCollector : public Metric {
 public:
  explicit FuncCollector(std::function<void(MetricSink&)> f) : f_(std::move(f)) {}
  void Collect(MetricSink& sink) override { f_(sink); }

 private:
  std::function<void(MetricSink&)> f_;
};

// What one scrape of `collectors`, called in this order, gathers.
inline Gathered Scrape(std::initializer_list<Metric*> collectors) {
  MetricSink sink;
  for (Metric* c : collectors) c->Collect(sink);
  return Organize(sink.TakeSamples());
}

// Sends a sample built without validation, as a faulty collector could.
inline void SendRaw(MetricSink& sink, const DescPtr& desc, ValueType type, double value,
                    const std::vector<std::string>& labels = {}) {
  const std::vector<std::string_view> values(labels.begin(), labels.end());
  sink.Send(desc, type, value, sink.Labels(values));
}

}  // namespace corvane::prom

#endif  // CORVANE_TESTS_UNIT_PROM_TEST_COLLECTOR_H_
