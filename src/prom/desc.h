// Desc: the descriptor of a metric family: fully qualified name, help text and
// variable label names (this service uses no constant labels).
//
// A descriptor is validated once, when built: the name must be a legal metric
// name and the label names legal, distinct and not reserved. A descriptor that
// fails still exists and carries its Error; every metric built from it fails with
// that error. Descriptors are immutable and shared (DescPtr) between the caches
// that build them and the metrics of each scrape; safe for concurrent use.
#ifndef CORVANE_PROM_DESC_H_
#define CORVANE_PROM_DESC_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::prom {

class Desc {
 public:
  Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels);

  const std::string& FqName() const { return fqName_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& VariableLabels() const { return variableLabels_; }

  // Set when the descriptor is not valid.
  const std::optional<util::Error>& error() const { return error_; }

  // Indices into variableLabels() in ascending order of the label names: the
  // order in which label pairs are exposed and samples are sorted.
  const std::vector<uint32_t>& LabelOrder() const { return labelOrder_; }

  // Desc{fqName: "...", help: "...", constLabels: {}, variableLabels: {a,b}}
  std::string String() const;

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
  std::vector<uint32_t> labelOrder_;
  std::optional<util::Error> error_;
};

using DescPtr = std::shared_ptr<const Desc>;

DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels);

// Joins the non-empty parts with "_": BuildFqName("node", "network", "up") is
// "node_network_up", BuildFqName("node", "", "x") is "node_x".
std::string BuildFqName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Legal names: metric names match [a-zA-Z_:][a-zA-Z0-9_:]*, label names
// [a-zA-Z_][a-zA-Z0-9_]* and do not begin with "__".
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace corvane::prom

#endif  // CORVANE_PROM_DESC_H_
