/*
 * Checks what a scrape may cover and merges the file's choice with the command line's.
 * CollectorProblems holds the rules for a collector list; ChooseCollectors returns its first
 * finding as the error, and otherwise rebuilds the list by walking kCollectors, so the result's
 * order does not depend on the input's. ResolveScrapeSelection checks no value itself and relies
 * on the option parser and the file reader having done so.
 */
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
  // The reason travels in the returned error, so RE2's own logging of it is switched off.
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

std::vector<CollectorProblem> CollectorProblems(std::span<const std::string> names) {
  std::vector<CollectorProblem> out;
  if (names.empty()) {
    out.push_back({std::nullopt, util::Error("no collector chosen")});
    return out;
  }
  // "+name" entries add to the default set; a list is all of them or none.
  const auto plus = [](const std::string& n) { return n.starts_with('+'); };
  const auto firstPlus = std::find_if(names.begin(), names.end(), plus);
  const bool adding = firstPlus != names.end();
  if (adding) {
    const auto firstPlain = std::find_if_not(names.begin(), names.end(), plus);
    if (firstPlain != names.end()) {
      // The first entry is one of the two found, so the later one is where the kind first changes:
      // {"arp", "link", "+qdisc"} gives max(2, 0), entry 2. Checking stops here, as it is
      // undecided how to read the other entries.
      out.push_back(
          {static_cast<size_t>(std::max(firstPlus, firstPlain) - names.begin()),
           util::Error(fmt::format("\"+\" entries cannot be mixed with plain names ({} and {})",
                                   util::Quote(*firstPlus), util::Quote(*firstPlain)))});
      return out;
    }
  }
  std::array<bool, kCollectors.size()> chosen{};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& entry = names[i];
    // `adding` now means that each entry starts with "+", so substr(1) cannot throw. A bare "+"
    // becomes the empty name, which is unknown.
    const std::string_view name = adding ? std::string_view(entry).substr(1) : entry;
    const auto known = std::find(kCollectorNames.begin(), kCollectorNames.end(), name);
    if (known == kCollectorNames.end()) {
      out.push_back(
          {i, util::Error(fmt::format("unknown collector {} (known: {})", util::Quote(name),
                                      fmt::join(kCollectorNames, ", ")))});
      continue;
    }
    const size_t at = static_cast<size_t>(known - kCollectorNames.begin());
    // Tested before the repeat check and without marking the collector, so {"+arp", "+arp"} yields
    // this problem twice and no "chosen twice".
    if (adding && kCollectors[at].byDefault) {
      out.push_back({i, util::Error(fmt::format("collector {} runs by default: {} adds nothing",
                                                util::Quote(name), util::Quote(entry)))});
      continue;
    }
    if (chosen[at]) {
      out.push_back({i, util::Error(fmt::format("collector {} chosen twice", util::Quote(name)))});
      continue;
    }
    chosen[at] = true;
  }
  return out;
}

std::string_view NetnsPathProblem(std::string_view path) {
  if (path.empty() || path[0] != '/') return "it must begin with \"/\"";
  return {};
}

util::Result<std::vector<std::string>> ChooseCollectors(std::span<const std::string> names) {
  std::vector<CollectorProblem> problems = CollectorProblems(names);
  if (!problems.empty()) return std::move(problems.front().error);
  // An accepted list is neither empty nor mixed, so its first entry speaks for them all.
  const bool adding = names.front().starts_with('+');
  std::vector<std::string> out;
  // {"+link", "+qdisc"} gives the six defaults, then qdisc, then link.
  for (const CollectorName& c : kCollectors) {
    const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return std::string_view(n).substr(adding ? 1 : 0) == c.name;
    });
    if (named || (adding && c.byDefault)) out.emplace_back(c.name);
  }
  return out;
}

util::Result<ScrapeSelection> ResolveScrapeSelection(const ConfigFile& file,
                                                     const CommandLine& options) {
  // The file's problem wins even if an option would replace the value in question.
  if (file.selectionProblem) return *file.selectionProblem;
  ScrapeSelection s = file.selection;
  if (options.devicesInclude) s.devicesInclude = *options.devicesInclude;
  if (options.devicesExclude) s.devicesExclude = *options.devicesExclude;
  if (options.collectors) s.collectors = *options.collectors;
  if (options.selfMetrics) s.selfMetrics = *options.selfMetrics;
  if (options.netstatFields) s.netstatFields = *options.netstatFields;
  if (options.socketsMaxPorts) s.socketsMaxPorts = *options.socketsMaxPorts;
  // Only the switch is overridden; path, patterns and bound stay the file's.
  if (options.netns) s.netns.enabled = *options.netns;
  if (options.ethtoolInclude) s.ethtoolInclude = *options.ethtoolInclude;
  if (options.ethtoolExclude) s.ethtoolExclude = *options.ethtoolExclude;
  return s;
}

}  // namespace corvane::config
