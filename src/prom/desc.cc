/*
 * Builds metric descriptors and checks their names. The constructor takes over its arguments,
 * works out the label order, then checks the metric name, the label names and their uniqueness in
 * that order. The first check to fail is recorded as the error and ends the checking. Nothing is
 * thrown, so callers must look at the error before relying on a descriptor.
 */
#include "prom/desc.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "util/quote.h"

namespace corvane::prom {
namespace {

bool IsNameStart(char c, bool allowColon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allowColon && c == ':');
}

bool IsNameChar(char c, bool allowColon) {
  return IsNameStart(c, allowColon) || (c >= '0' && c <= '9');
}

bool IsValidName(std::string_view name, bool allowColon) {
  if (name.empty() || !IsNameStart(name[0], allowColon)) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return IsNameChar(c, allowColon); });
}

}  // namespace

bool IsValidMetricName(std::string_view name) { return IsValidName(name, true); }

bool IsValidLabelName(std::string_view name) {
  // The prefix test is on two underscores: "__name__" is refused, "_name" passes.
  return IsValidName(name, false) && !name.starts_with("__");
}

Desc::Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels)
    : fqName_(std::move(fqName)),
      help_(std::move(help)),
      variableLabels_(std::move(variableLabels)),
      labelOrder_(variableLabels_.size()) {
  // Sorts indices, not the labels, because label values are matched to labels by position. Labels
  // {"b", "a"} stay as given and get the order {1, 0}.
  std::iota(labelOrder_.begin(), labelOrder_.end(), 0u);
  std::sort(labelOrder_.begin(), labelOrder_.end(),
            [&](uint32_t a, uint32_t b) { return variableLabels_[a] < variableLabels_[b]; });
  // From here on only the members hold the text; the parameters have been moved from.
  if (!IsValidMetricName(fqName_)) {
    error_ = util::Error(fmt::format("{} is not a valid metric name", util::Quote(fqName_)));
    return;
  }
  for (const std::string& label : variableLabels_) {
    if (!IsValidLabelName(label)) {
      error_ = util::Error(fmt::format("{} is not a valid label name for metric {}",
                                       util::Quote(label), util::Quote(fqName_)));
      return;
    }
  }
  // The set drops repeats, so {"a", "b", "a"} leaves 2 names against 3.
  if (std::set<std::string_view>(variableLabels_.begin(), variableLabels_.end()).size() !=
      variableLabels_.size()) {
    error_ = util::Error(
        fmt::format("duplicate label names in constant and variable labels for metric {}",
                    util::Quote(fqName_)));
  }
}

std::string Desc::String() const {
  return fmt::format("Desc{{fqName: {}, help: {}, constLabels: {{}}, variableLabels: {{{}}}}}",
                     util::Quote(fqName_), util::Quote(help_), fmt::join(variableLabels_, ","));
}

DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels) {
  return std::make_shared<const Desc>(std::move(fqName), std::move(help),
                                      std::move(variableLabels));
}

std::string BuildFqName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // Testing the output rather than the part index avoids a leading "_" when the first part is
    // empty.
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

}  // namespace corvane::prom
