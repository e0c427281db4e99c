// What a scrape covers: which network devices (two RE2 patterns over the
// whole device name), which collectors, and whether the service adds metrics
// about its own scrapes. The file says it (ConfigFile::selection), the command
// line may override each part (CommandLine), and ResolveScrapeSelection joins
// the two once at set-up.
//
// Unlike the older keys, a bad value here is never passed over: a filter or a
// collector list that fell back to "everything" would do the opposite of what
// was asked. The checks below are shared by the option parser and the file
// reader, so both refuse the same values with the same reasons.
//
// Thread-safety: plain values and pure functions.
#ifndef CORVANE_CONFIG_SCRAPE_SELECTION_H_
#define CORVANE_CONFIG_SCRAPE_SELECTION_H_

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::config {

struct CommandLine;
struct ConfigFile;

// A collector as operators select it.
struct CollectorName {
  std::string_view name;
  bool byDefault;         // runs when no collector is chosen
  bool hostWide = false;  // reads what only the host has, not served per namespace
};

// Every collector, in the fixed order in which a scrape runs them: the one
// list of their names. The service builds each from a factory of the same
// name (exporter/collector_table.h), and a name without one fails the build.
inline constexpr std::array<CollectorName, 11> kCollectors = {{
    {"arp", true},
    {"conntrack", true},
    {"netclass", true},
    {"netdev", true},
    {"netstat", true},
    {"sockstat", true},
    {"softnet", false, /*hostWide=*/true},
    {"qdisc", false},
    {"sockets", false},
    {"ethtool", false},
    {"link", false},
}};

// The names alone, in the same order.
inline constexpr std::array<std::string_view, kCollectors.size()> kCollectorNames = [] {
  std::array<std::string_view, kCollectors.size()> names{};
  for (size_t i = 0; i < kCollectors.size(); ++i) names[i] = kCollectors[i].name;
  return names;
}();

// The driver statistics the ethtool collector leaves out unless told
// otherwise: per-queue ones ("rx_queue_0_drops", "tx-3.packets",
// "rx0_bytes"), of which a NIC with many queues has thousands.
inline constexpr std::string_view kDefaultEthtoolExclude =
    R"(^(rx|tx)(_queue_[0-9]+_|-[0-9]+\.|[0-9]+_).*)";

// The collectors that run when none is chosen, in their order.
std::vector<std::string> DefaultCollectors();

// The network namespaces other than the service's own, served on a path of
// their own when enabled.
struct NetnsSelection {
  bool enabled = false;
  std::string path = "/metrics/netns";
  // RE2 over the whole name of a named namespace; empty: every name.
  std::string include;
  std::string exclude;
  bool unnamed = true;  // namespaces without a name under /run/netns are read
  int64_t max = 1000;   // namespaces read per scrape, the lowest inodes first; 0: no bound

  bool operator==(const NetnsSelection&) const = default;
};

struct ScrapeSelection {
  std::string devicesInclude;  // RE2 over the whole name; empty: every device
  std::string devicesExclude;  // empty: no device excluded
  // Chosen names, always in kCollectorNames order.
  std::vector<std::string> collectors = DefaultCollectors();
  bool selfMetrics = false;
  // RE2 over the whole Protocol_Field name of the protocol counters; empty:
  // the fixed pattern.
  std::string netstatFields = {};
  // TCP listeners and UDP sockets reported per address and port, each; 0: no bound.
  int64_t socketsMaxPorts = 256;
  NetnsSelection netns = {};
  // RE2 over the whole name of a driver statistic; empty: every statistic.
  std::string ethtoolInclude = {};
  // Empty: none excluded. The default leaves out per-queue statistics.
  std::string ethtoolExclude = std::string(kDefaultEthtoolExclude);

  bool operator==(const ScrapeSelection&) const = default;
};

// Why a namespace path cannot be taken ("it must begin with \"/\""), empty
// when it can; that it differs from the other routes is set-up's to check.
std::string_view NetnsPathProblem(std::string_view path);

// Whether RE2 compiles `pattern`; fails with "invalid pattern: <RE2's reason>".
// The empty pattern is valid (it means "no filter"). Matching the whole name
// is up to the user of the pattern (RE2::FullMatch).
util::Result<void> CheckDevicePattern(std::string_view pattern);

// `names` in kCollectorNames order. A list of "+name" entries means the
// default set and these. Fails on an empty list ("no collector chosen"), an
// unknown name ("unknown collector \"x\" (known: arp, ...)"), a name given
// twice ("collector \"arp\" chosen twice"), "+" entries beside plain names
// ("\"+\" entries cannot be mixed with plain names (\"+a\" and \"b\")") and a
// "+" on a collector of the default set ("collector \"arp\" runs by default:
// \"+arp\" adds nothing").
util::Result<std::vector<std::string>> ChooseCollectors(std::span<const std::string> names);

// Every problem ChooseCollectors could name, in the list's order, each with
// the index of the entry it is about (none for an empty list).
struct CollectorProblem {
  std::optional<size_t> entry;
  util::Error error;
};
std::vector<CollectorProblem> CollectorProblems(std::span<const std::string> names);

// The file's values with the command line's on top; fails with the file's problem if it had one.
// Each option that was given replaces the file's value on its own (an empty
// pattern clears it). `options` is as ParseCommandLine leaves it: its values
// are already checked and its collectors in order.
util::Result<ScrapeSelection> ResolveScrapeSelection(const ConfigFile& file,
                                                     const CommandLine& options);

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_SCRAPE_SELECTION_H_
