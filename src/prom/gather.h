// Gathering: the samples one scrape collected, validated and ordered into
// metric families.
//
// Organize takes what the collectors of a scrape sent into its sink, validates
// every sample and merges it into its family:
//   - all samples of a family have one type and one help text;
//   - no two samples share the name and the label values;
//   - label values are valid UTF-8 and the descriptor is valid.
// A sample that fails is dropped and its error recorded, in collection order.
// Families come out sorted by name, samples by their label values (label pairs
// taken in label-name order, values compared byte-wise); empty families are left
// out.
//
// Thread-safety: pure functions; a Gathered belongs to one scrape.
#ifndef CORVANE_PROM_GATHER_H_
#define CORVANE_PROM_GATHER_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "prom/metric.h"
#include "util/error.h"

namespace corvane::prom {

// One metric family of a gathered scrape; samples index into Gathered::samples.
struct Family {
  const Desc* desc = nullptr;  // descriptor of the family's first sample
  ValueType type = ValueType::kUntyped;
  std::vector<uint32_t> samples;

  std::string_view Name() const { return desc->FqName(); }
  std::string_view Help() const { return desc->Help(); }
};

// Everything one scrape gathered.
struct Gathered {
  Samples samples;
  std::vector<Family> families;
  std::vector<util::Error> errors;
};

// Validates and orders the samples a scrape collected.
Gathered Organize(Samples samples);

// The text of several gathering errors as one: the error itself when there is
// one, else "%d error(s) occurred:" followed by "\n* %s" for each.
std::string JoinErrors(const std::vector<util::Error>& errors);

// A sample in the compact text form used inside error texts:
// label:{name:"device" value:"eth0"} counter:{value:1}
std::string MetricDebugString(const Samples& samples, const ConstMetric& m);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_GATHER_H_
