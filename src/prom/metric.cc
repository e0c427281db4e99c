/*
 * Builds samples in two forms: checked ones, whose error pointer is null, and ones that exist only
 * to carry an error.
 */
#include "prom/metric.h"

#include "util/quote.h"
#include "util/utf8.h"

namespace corvane::prom {

util::Result<ConstMetric> NewConstMetric(DescPtr desc, ValueType type, double value,
                                         std::vector<std::string> labelValues) {
  // Comes first so that a bad descriptor is reported as such, not as a label count mismatch.
  if (desc->error()) return *desc->error();
  // Values pair with labels by position, so the counts must agree exactly; too many is as wrong as
  // too few.
  if (labelValues.size() != desc->VariableLabels().size()) {
    std::vector<std::string_view> views(labelValues.begin(), labelValues.end());
    return util::Error(
        fmt::format("inconsistent label cardinality: expected {} label values but got {} in {}",
                    desc->VariableLabels().size(), labelValues.size(), util::Quote(views)));
  }
  for (const std::string& v : labelValues) {
    if (!util::ValidUtf8(v)) {
      return util::Error(fmt::format("label value {} is not valid UTF-8", util::Quote(v)));
    }
  }
  return ConstMetric{std::move(desc), type, value, std::move(labelValues), nullptr};
}

ConstMetric NewInvalidMetric(DescPtr desc, util::Error error) {
  // Type and value are mere placeholders here.
  return ConstMetric{std::move(desc),
                     ValueType::kUntyped,
                     0,
                     {},
                     std::make_shared<const util::Error>(std::move(error))};
}

}  // namespace corvane::prom
