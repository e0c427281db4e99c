// CheckConfiguration: what --check-config does. It reads the configuration as
// start-up would take it and reports every problem that start-up would log,
// ignore or fail on, one line each, naming the key; it binds nothing and
// writes no log.
//
// Thread-safety: a pure function of the files it reads.
#ifndef CORVANE_EXPORTER_CHECK_CONFIG_H_
#define CORVANE_EXPORTER_CHECK_CONFIG_H_

#include <string>
#include <vector>

#include "config/command_line.h"

namespace corvane::exporter {

// The problems of the configuration file named by `options` (see
// config::CheckConfigFile), and of the listen address, port and metrics path
// it sets: an address the listener could not use ("too many colons in
// address" for an IPv6 address without brackets), a port out of range, a
// metrics path that no route can take; and of the web configuration file
// when one is given (as start-up reads it, TLS context included).
std::vector<std::string> CheckConfiguration(const config::CommandLine& options);

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_CHECK_CONFIG_H_
