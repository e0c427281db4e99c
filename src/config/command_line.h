// The command line of the service: its options, their defaults, the checks
// that run right after parsing, and the manual page.
//
//   -h, --help                 the help listing on standard error, status 0
//   -s, --scrape_uri=URI       the exporter settings' scrape URI (checked)
//       --insecure             only a warning
//   -c, --config=PATH          the configuration file
//       --rate_limit_interval  refill interval of the rate limiter (1s)
//       --rate_limit_size      capacity of the rate limiter (100)
//       --use_ratelimit        turns the rate limiter on
//       --check-config         checks the configuration and exits
//       --web.config.file      TLS, client certificates, basic auth, headers
//       --web.systemd-socket   serve on the sockets handed over by systemd
//       --devices.include      devices to read (RE2, whole name), over the file
//       --devices.exclude      devices to skip (RE2, whole name), over the file
//       --collectors           comma-separated collectors to run, over the file
//       --self-metrics         metrics of the service's own scrapes, over the file
//       --web.max-waiting-scrapes         scrapes that may wait for a collection, over the file
//       --web.max-connections-per-client  connections one client may hold, over the file
//       --rate_limit_per_client           one rate-limit bucket per client, over the file
//       --netstat.fields                  protocol counters to report (RE2), over the file
//       --sockets.max-ports               per-port socket series kept, over the file
//       --ethtool.include                 driver statistics to report (RE2), over the file
//       --ethtool.exclude                 driver statistics to skip (RE2), over the file
//       --web.listen-address              where to listen, repeatable, over the file
//       --web.telemetry-path              the metrics path, over the file
//
// The last thirteen are left empty (std::nullopt) when not given, so that set-up
// can tell "not given" from a value that clears or turns off the file's; their
// values are checked while parsing (see scrape_selection.h), and a bad one is
// a command-line error naming the option.
//
// Thread-safety: parsed once during set-up, read-only afterwards.
#ifndef CORVANE_CONFIG_COMMAND_LINE_H_
#define CORVANE_CONFIG_COMMAND_LINE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/options.h"
#include "logger/logger.h"

namespace corvane::config {

// The scrape URI that replaces one that fails its check.
inline constexpr char kDefaultScrapeUri[] = "";

struct CommandLine {
  std::string scrapeUri;
  bool insecure = false;
  std::string configFile = kDefaultConfigFile;
  std::chrono::nanoseconds rateLimitInterval = std::chrono::seconds(1);
  int64_t rateLimitSize = 100;
  bool useRateLimit = false;
  bool checkConfig = false;
  std::string webConfigFile;  // empty: plain HTTP
  bool webSystemdSocket = false;
  // Not given: std::nullopt. Checked; collectors in kCollectorNames order.
  std::optional<std::string> devicesInclude, devicesExclude;  // empty: clears the file's
  std::optional<std::vector<std::string>> collectors;
  std::optional<bool> selfMetrics;
  // Not given: std::nullopt; over the file's limits (limits.h). Checked.
  std::optional<int64_t> maxWaitingScrapes;
  std::optional<int64_t> maxConnectionsPerClient;
  std::optional<bool> rateLimitPerClient;
  std::optional<std::string> netstatFields;  // empty: the fixed pattern
  std::optional<int64_t> socketsMaxPorts;
  std::optional<bool> netns;  // over the file's netns.enabled
  // Driver statistics to report and to skip; empty: clears the file's.
  std::optional<std::string> ethtoolInclude, ethtoolExclude;
  // "host:port" each, over the file's address and port; repeatable.
  std::optional<std::vector<std::string>> listenAddresses;
  std::optional<std::string> telemetryPath;  // over the file's metricsPath
  // Where the class attributes come from: "netlink" (the link and ethtool
  // dumps, and the three files no dump carries) or "sysfs" (every file of
  // /sys/class/net). For tests and benchmarks; not listed by --help.
  std::string netclassSource = "netlink";
};

// Declares the options on `flags` in their fixed order, writing into `out`.
void DeclareOptions(FlagSet& flags, CommandLine* out);

// Parses `args` (without the program name) into `out`. `program` is the base
// name of the program file, for the help listing and error lines.
// --web.listen-address beside --web.systemd-socket is an error.
ParseOutcome ParseCommandLine(const std::string& program, std::span<const std::string> args,
                              CommandLine* out);

// The checks after a successful parse: a scrape URI that fails ValidateUri is
// logged at warning ("Invalid scrape uri: ...", "Use default scrape uri: ")
// and replaced by the default; the insecure switch logs a warning.
void CheckOptions(CommandLine& options, logger::Logger& log = logger::DefaultLogger());

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_COMMAND_LINE_H_
