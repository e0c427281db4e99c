// The common configuration records of the service, with their built-in
// defaults: the lowest of the three layers (defaults, configuration file,
// command line), and LoadConfig, which lays the configuration file over them.
// Filled during set-up and read-only afterwards.
#ifndef CORVANE_EXPORTER_CONFIG_H_
#define CORVANE_EXPORTER_CONFIG_H_

#include <cstdint>
#include <string>

#include "logger/logger.h"

namespace corvane::exporter {

// Settings of the log file.
struct Logging {
  std::string Level = "info";                                   // minimum level
  std::string LogPath = "/var/log/tamlo-exporter/corvane.log";  // the active log file
  std::string MaxSize = "10MB";  // size at which the file rotates, e.g. "10MB", "1.5 GiB"
  int64_t MaxAge = 7;            // age in days at which the file rotates
};

struct Config {
  exporter::Logging Logging;
  std::string Address = "0.0.0.0";       // listen address
  int64_t Port = 9122;                   // listen port; checked when listening starts
  std::string MetricsPath = "/metrics";  // path of the metrics route
};

// Reads the configuration file `configOption` (the default file when empty)
// onto `config`, which holds the defaults. Never fails: a file that cannot be
// read or decoded is logged ("Failed to read config file: ...", "Failed to
// parse config file: ...", each followed by "Use default config") and what
// could be applied stays. A metrics path that no route could take (empty, not
// starting with "/", or the path of another route) is logged at error and
// "/metrics" kept.
void LoadConfig(const std::string& configOption, Config& config,
                logger::Logger& log = logger::DefaultLogger());

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_CONFIG_H_
