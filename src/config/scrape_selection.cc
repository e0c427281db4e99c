#include "config/scrape_selection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>

#include "config/command_line.h"
#include "config/config_file.h"
#include "util/quote.h"

namespace corvane::config {

util::Result<void> CheckDevicePattern(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return util::Error(fmt::format("invalid pattern: {}", re.error()));
  return {};
}

std::vector<std::string> DefaultCollectors() {
  std::vector<std::string> names;
  for (const CollectorName& c : kCollectors) {
    if (c.byDefault) names.emplace_back(c.name);
  }
  return names;
}

util::Result<std::vector<std::string>> ChooseCollectors(std::span<const std::string> names) {
  if (names.empty()) return util::Error("no collector chosen");
  std::array<bool, kCollectorNames.size()> chosen{};
  for (const std::string& name : names) {
    const auto known = std::find(kCollectorNames.begin(), kCollectorNames.end(), name);
    if (known == kCollectorNames.end()) {
      return util::Error(fmt::format("unknown collector {} (known: {})", util::Quote(name),
                                     fmt::join(kCollectorNames, ", ")));
    }
    bool& seen = chosen[static_cast<size_t>(known - kCollectorNames.begin())];
    if (seen) return util::Error(fmt::format("collector {} chosen twice", util::Quote(name)));
    seen = true;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < kCollectorNames.size(); ++i) {
    if (chosen[i]) out.emplace_back(kCollectorNames[i]);
  }
  return out;
}

util::Result<ScrapeSelection> ResolveScrapeSelection(const ConfigFile& file,
                                                     const CommandLine& options) {
  if (file.selectionProblem) return *file.selectionProblem;
  ScrapeSelection s = file.selection;
  if (options.devicesInclude) s.devicesInclude = *options.devicesInclude;
  if (options.devicesExclude) s.devicesExclude = *options.devicesExclude;
  if (options.collectors) s.collectors = *options.collectors;
  if (options.selfMetrics) s.selfMetrics = *options.selfMetrics;
  return s;
}

}  // namespace corvane::config
