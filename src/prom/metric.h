// Metric samples, the store of one scrape's samples, and the collector
// interface.
//
// A scrape holds tens of thousands of samples, most of them with one label
// whose value repeats for every statistic of a device. A sample (ConstMetric)
// is therefore small and flat, with no heap block of its own: it names its
// descriptor and its set of label values by index into the scrape's Samples.
// Samples keeps every descriptor alive as long as its samples and stores each
// set of label values once, with what gathering and encoding ask of it (all
// valid UTF-8? any value to escape?) worked out when it is stored; a set equal
// to one of the last few stored (a device's statistics, sent one after the
// other) is not stored again.
//
// Metric is what every collector implements; a scrape passes it a MetricSink
// that appends to the scrape's own Samples and carries a flag a collector
// raises when its source failed, so that the scrape can tell a failed
// collector from one with nothing to say. CheckConstMetric holds the rules a
// sample must meet; collectors drop what fails them (see collectors/send.h),
// gathering checks every sample again. A sink and its samples belong to one
// scrape and one thread: a collector that reads on helper threads reports from
// its collecting thread only.
#ifndef CORVANE_PROM_METRIC_H_
#define CORVANE_PROM_METRIC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/desc.h"
#include "prom/value_type.h"
#include "util/error.h"
#include "util/result.h"

namespace corvane::prom {

// A set of label values stored in Samples; 0 is the empty set.
using LabelSet = uint32_t;

// One sample: 16 bytes.
struct ConstMetric {
  double value = 0;
  LabelSet labels = 0;
  uint32_t desc : 29 = 0;  // its descriptor: Samples::DescOf
  ValueType type : 2 = ValueType::kUntyped;
  bool invalid : 1 = false;  // reports Samples::ErrorOf when gathered
};
static_assert(sizeof(ConstMetric) == 16);

inline constexpr size_t kLabelValueSlack = 16;

class Samples {
 public:
  Samples();
  Samples(Samples&&) noexcept = default;
  Samples& operator=(Samples&&) noexcept = default;
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;

  // Stores label values (copied) and returns their set.
  LabelSet Labels(std::span<const std::string_view> values);

  // Appends a sample as it is: gathering checks it.
  void Add(const DescPtr& desc, ValueType type, double value, LabelSet labels = 0);
  // Appends a sample that reports `error` when gathered.
  void AddInvalid(const DescPtr& desc, util::Error error);
  void Reserve(size_t samples) { metrics_.reserve(samples); }

  size_t Size() const { return metrics_.size(); }
  bool Empty() const { return metrics_.empty(); }
  const ConstMetric& operator[](size_t i) const { return metrics_[i]; }
  // For range-for, which calls them by these names.
  std::vector<ConstMetric>::const_iterator begin() const { return metrics_.begin(); }
  std::vector<ConstMetric>::const_iterator end() const { return metrics_.end(); }

  const Desc& DescOf(const ConstMetric& m) const { return *descs_[m.desc]; }
  // Descriptors are numbered from 0 in the order first met.
  size_t DescCount() const { return descs_.size(); }

  // The values of a set, in the order given; valid until the next Labels. The
  // bytes of every value are followed by at least kLabelValueSlack readable
  // bytes, so that a short value can be copied in one fixed-size piece.
  std::span<const std::string_view> LabelValues(LabelSet set) const {
    const SetInfo& s = sets_[set];
    return {values_.data() + s.first, s.count};
  }
  std::span<const std::string_view> LabelValues(const ConstMetric& m) const {
    return LabelValues(m.labels);
  }
  // Whether every value of the set is valid UTF-8.
  bool LabelsValid(LabelSet set) const { return sets_[set].valid; }
  // Whether some value of the set holds a backslash, a double quote or a line feed.
  bool LabelsNeedEscaping(LabelSet set) const { return sets_[set].escaping; }

  // REQUIRES: m.invalid, m one of these samples.
  const util::Error& ErrorOf(const ConstMetric& m) const;

 private:
  struct SetInfo {
    uint32_t first;  // into values_
    uint32_t count;
    bool valid;
    bool escaping;
  };
  struct DescSlot {
    const Desc* desc;
    uint32_t index;
  };

  uint32_t DescIndex(const DescPtr& desc);
  void GrowDescSlots();
  bool Equal(LabelSet set, std::span<const std::string_view> values) const;
  std::string_view Store(std::string_view bytes);

  std::vector<ConstMetric> metrics_;
  std::vector<DescPtr> descs_;
  std::vector<DescSlot> descSlots_;  // open addressing over descs_; desc null: free
  std::vector<std::string_view> values_;
  std::vector<SetInfo> sets_;
  // Label bytes, in blocks that never move, so that values_ stays valid.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* blockFree_ = nullptr;
  size_t blockLeft_ = 0;
  std::array<LabelSet, 4> recent_{};  // the sets stored last
  size_t recentNext_ = 0;
  std::vector<std::pair<size_t, util::Error>> errors_;  // of invalid samples, by index
};

// Whether a sample of `desc` with these label values may be exposed: fails with
// the descriptor's own error, when the number of label values differs from the
// descriptor's labels, or when a label value is not valid UTF-8.
util::Result<void> CheckConstMetric(const Desc& desc,
                                    std::span<const std::string_view> labelValues);

class MetricSink {
 public:
  // Stores label values for the samples to come: Samples::Labels.
  LabelSet Labels(std::span<const std::string_view> values) { return samples_.Labels(values); }

  // Appends a sample as it is; gathering checks it.
  void Send(const DescPtr& desc, ValueType type, double value, LabelSet labels = 0) {
    samples_.Add(desc, type, value, labels);
  }
  void Send(const DescPtr& desc, ValueType type, double value,
            std::initializer_list<std::string_view> labelValues) {
    samples_.Add(desc, type, value, samples_.Labels({labelValues.begin(), labelValues.size()}));
  }
  // A sample that reports `error` when gathered.
  void SendInvalid(const DescPtr& desc, util::Error error) {
    samples_.AddInvalid(desc, std::move(error));
  }

  const Samples& Collected() const { return samples_; }
  void Reserve(size_t samples) { samples_.Reserve(samples); }
  Samples TakeSamples() { return std::move(samples_); }

  // Raised by a collector where it logs a failure of its source at error level;
  // never by a sample dropped as invalid, nor by a source that is merely absent.
  // Stays raised until reset.
  void ReportFailure() { failed_ = true; }
  bool Failed() const { return failed_; }
  void ResetFailure() { failed_ = false; }

 private:
  Samples samples_;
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
