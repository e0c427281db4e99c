// ServiceConfig: everything the service is built from, resolved once from the
// command line, the configuration file and the web configuration file.
//
// ResolveServiceConfig is the first phase of set-up: it runs the option
// checks, reads and judges the files, selects the collectors and compiles
// the device filter, reads the initial security set and takes the sockets
// systemd handed over. It builds nothing that serves. On the way it logs what
// set-up has always logged at these steps, in the same order and to the same
// places: what the configuration file said about the common configuration
// (on the start-up logging), then it moves the service logger to its
// configured file (setupLog), after which every message goes there. What the
// file said about the exporter settings is kept in `settingsMessages` and
// logged by the second phase (Server::New) once the server is built, where an
// operator has always found it.
//
// Thread-safety: a ServiceConfig is immutable once resolved; resolution runs
// during start-up, before other threads exist (it reads and clears the
// socket-activation variables of the environment).
#ifndef CORVANE_EXPORTER_SERVICE_CONFIG_H_
#define CORVANE_EXPORTER_SERVICE_CONFIG_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/device_filter.h"
#include "collectors/netclass.h"
#include "config/command_line.h"
#include "config/config_file.h"
#include "config/limits.h"
#include "config/scrape_selection.h"
#include "exporter/web_security.h"
#include "util/result.h"

namespace corvane::exporter {

struct ServiceConfig {
  std::string name;     // "corvane"
  std::string version;  // never empty
  config::CommandLine options;
  config::Config common;  // its metrics path one that the router can take
  // The file's exporter settings with the command line's scrape URI over them.
  config::Settings settings;
  std::vector<config::ConfigMessage> settingsMessages;
  config::ScrapeSelection selection;  // the collectors chosen, in their order
  config::Limits limits;
  std::shared_ptr<const collectors::DeviceFilter> deviceFilter;  // never null
  collectors::DeviceFilter netnsNames;  // the namespaces' include and exclude
  collectors::NetClassSource netclassSource = collectors::NetClassSource::kNetlink;
  // The web configuration as read at start; nothing when none is given.
  std::optional<WebSecurity::Reading> security;
  // Sockets handed over by systemd (--web.systemd-socket); none: the server
  // listens on listenAddresses.
  std::vector<int> listenSockets;
  // "host:port" each: --web.listen-address's, else the file's address and port.
  std::vector<std::string> listenAddresses;

  // "address:port" of the configuration file.
  std::string ListenAddress() const;
};

// Resolves the configuration of a command line that parsed; fails with the
// failure of the first step that fails, in set-up's fixed order.
util::Result<ServiceConfig> ResolveServiceConfig(std::string name, std::string version,
                                                 config::CommandLine options);

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_SERVICE_CONFIG_H_
