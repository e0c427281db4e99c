// Settings: the exporter settings, read from the configuration file and the
// command line. Kept by the Server; nothing else consults them yet.
#ifndef CORVANE_CONFIG_SETTINGS_H_
#define CORVANE_CONFIG_SETTINGS_H_

#include <string>

namespace corvane::config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace corvane::config

#endif  // CORVANE_CONFIG_SETTINGS_H_
