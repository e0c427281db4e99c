// Settings: the exporter settings, read from the configuration file (keys
// `scrape_uri` and `insecure`) and then from the command line, whose scrape
// URI always has the last word. Kept by the Server; nothing else consults
// them yet.
//
// Thread-safety: filled once during set-up, read-only afterwards.
#ifndef CORVANE_CONFIG_SETTINGS_H_
#define CORVANE_CONFIG_SETTINGS_H_

#include <string>

#include "logger/logger.h"
#include "util/result.h"

namespace corvane::config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// Decodes the file at `path` (used as given, even when empty) onto
// `settings`, as DecodeYaml does. A path whose status cannot be read is
// logged at error ("<path> file not found") and is no failure. A file that
// cannot be opened is logged ("Failed to open config file: <error>") and
// returned; a file without any YAML document fails with "EOF"; other decoding
// failures are returned after applying what could be applied.
util::Result<void> Unpack(const std::string& path, Settings& settings,
                          logger::Logger& log = logger::DefaultLogger());

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_SETTINGS_H_
