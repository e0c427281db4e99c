// The configuration records of the service and the one reader of its file.
//
// Config (with its Logging section) is the common configuration: listen
// address, port, metrics path and the log settings; Settings are the exporter
// settings (scrape URI, insecure mode). Both start from their built-in
// defaults, the lowest of the three layers (defaults, file, command line).
//
// LoadConfigFile reads and parses the file once and lays it over both. Set-up
// reports the outcome in two places: what loading the common configuration
// found (commonMessages) before logging is set up, and what taking the
// exporter settings found (settingsMessages) after it, so each message goes
// where an operator has always found it. The file is optional: nothing here
// fails; problems become messages and the defaults, or what could be applied,
// stay. The exceptions are the scrape selection (devices, collectors,
// self_metrics) and the limits: a bad value there is refused, so the reader
// reports it (selectionProblem) for set-up to end the start with.
//
// Thread-safety: the records are filled during set-up and read-only after.
#ifndef CORVANE_CONFIG_CONFIG_FILE_H_
#define CORVANE_CONFIG_CONFIG_FILE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/limits.h"
#include "config/scrape_selection.h"
#include "corvane/paths.h"
#include "logger/entry.h"
#include "util/error.h"

namespace corvane::config {

// The configuration file read when --config names none (from cmake/paths.cmake).
using corvane::kDefaultConfigFile;
inline constexpr char kDefaultMetricsPath[] = "/metrics";

// Settings of the log file.
struct Logging {
  std::string level = "info";             // minimum level
  std::string logPath = kDefaultLogFile;  // the active log file
  std::string maxSize = "10MB";           // size at which the file rotates, e.g. "10MB", "1.5 GiB"
  int64_t maxAge = 7;                     // age in days at which the file rotates
};

// The common configuration.
struct Config {
  config::Logging logging;
  std::string address = "0.0.0.0";                // listen address
  int64_t port = 9122;                            // listen port; checked when listening starts
  std::string metricsPath = kDefaultMetricsPath;  // path of the metrics route
};

// The exporter settings; the command line's scrape URI replaces the file's.
struct Settings {
  std::string scrapeUri;
  bool insecure = false;
};

// One message of the reader, logged by set-up at its place.
struct ConfigMessage {
  logger::Level level;
  std::string text;

  bool operator==(const ConfigMessage&) const = default;
};

// What the configuration file gave.
struct ConfigFile {
  Config common;
  Settings settings;
  // Loading the common configuration: "Loaded config file from: <path>" and
  // "CommonConfig file loaded", or the failure to read ("Failed to read config
  // file: ...") or to decode ("Failed to parse config file: ...") followed by
  // "Use default config".
  std::vector<ConfigMessage> commonMessages;
  // Taking the exporter settings: nothing, or "<path> file not found" for a
  // path without a status (also the empty path, which names no file), or
  // "Failed to unpack config: <failure>" and "Use default config" for a file
  // that could not be opened ("Failed to open config file: ..." first), read
  // or decoded, or that holds no document ("EOF").
  std::vector<ConfigMessage> settingsMessages;
  // What the file said about the scrape selection; the defaults when it said
  // nothing, could not be read or is not YAML (as for the other keys).
  ScrapeSelection selection;
  // What it said about the limits, likewise.
  Limits limits;
  // The first problem of the selection's and the limits' keys in the file's
  // order, naming the file, the line and the key: "<file>:<line>:
  // devices.include: invalid pattern: ...". Then `selection` and `limits`
  // hold the defaults.
  std::optional<util::Error> selectionProblem;
};

// Reads the file named by the config option: `configOption`, or the default
// file when it is empty (the exporter settings then come from no file).
ConfigFile LoadConfigFile(const std::string& configOption);

// What --check-config finds in the file that start-up would read, one line
// per problem: "<file>:<line>: <key>: <problem>", or "<file>: <problem>" for
// the file as a whole. Problems: the file cannot be read, is not YAML, holds
// a value of the wrong type or a key that start-up does not know (and would
// ignore), a log level other than debug, info or warn, a log size that does
// not parse, and every problem of the scrape selection's keys that start-up
// refuses. Other modules add the checks of their own keys with Add.
struct ConfigFileCheck {
  struct Problem {
    int line = 0;  // 0: the file as a whole
    std::string text;
  };

  std::string path;      // the file checked
  Config common;         // the common configuration as start-up would take it
  NetnsSelection netns;  // the namespaces' section as start-up would take it
  std::vector<Problem> problems;
  std::map<std::string, int> lines;  // the line of each key present, by its path

  // A problem of `key`, at its line.
  void Add(const std::string& key, std::string_view problem);
  // The problems in the file's order: those of the file as a whole first,
  // then by line, those of one line in the order they were found.
  std::vector<std::string> InFileOrder() const;
};

ConfigFileCheck CheckConfigFile(const std::string& configOption);

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_CONFIG_FILE_H_
