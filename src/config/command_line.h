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
//
// Thread-safety: parsed once during set-up, read-only afterwards.
#ifndef CORVANE_CONFIG_COMMAND_LINE_H_
#define CORVANE_CONFIG_COMMAND_LINE_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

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
};

// Declares the options on `flags` in their fixed order, writing into `out`.
void DeclareOptions(FlagSet& flags, CommandLine* out);

// Parses `args` (without the program name) into `out`. `program` is the base
// name of the program file, for the help listing and error lines.
ParseOutcome ParseCommandLine(const std::string& program, std::span<const std::string> args,
                              CommandLine* out);

// The checks after a successful parse: a scrape URI that fails ValidateUri is
// logged at warning ("Invalid scrape uri: ...", "Use default scrape uri: ")
// and replaced by the default; the insecure switch logs a warning.
void CheckOptions(CommandLine& options, logger::Logger& log = logger::DefaultLogger());

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_COMMAND_LINE_H_
