#include "exporter/service_config.h"

#include <fmt/format.h>

#include <utility>

#include "exporter/socket_activation.h"
#include "logger/file_log.h"
#include "logger/logger.h"
#include "server/routes.h"
#include "util/quote.h"

namespace corvane::exporter {
namespace {

// What reading the file found about the common configuration, logged on the
// start-up logging; a metrics path that no route can take gives way to the
// default.
config::Config TakeCommonConfig(config::ConfigFile& file) {
  for (const config::ConfigMessage& m : file.commonMessages) {
    logger::DefaultLogger().Logf(m.level, "{}", m.text);
  }
  config::Config common = std::move(file.common);
  std::string& path = common.metricsPath;
  if (const std::string_view problem = server::MetricsPathProblem(path); !problem.empty()) {
    logger::Errorf("Invalid metricsPath {}: {}; using {}", util::Quote(path), problem,
                   config::kDefaultMetricsPath);
    path = config::kDefaultMetricsPath;
  }
  return common;
}

util::Result<void> SetupLog(const config::Logging& l) {
  return logger::SetupFileLog(l.logPath, l.maxSize, l.maxAge, l.level);
}

// Where the class attributes come from.
util::Result<collectors::NetClassSource> ChooseNetClassSource(std::string_view asked) {
  if (auto source = collectors::NetClassSourceNamed(asked)) return *source;
  return util::Error(fmt::format("invalid netclass source {}", util::Quote(asked)));
}

// The collectors, the device filter, where netclass reads from and the
// limits. A problem with these fails set-up: falling back to every device or
// every collector, or to no bound, would do the opposite of what was asked.
util::Result<void> SelectCollectors(const config::ConfigFile& file, ServiceConfig& c) {
  auto selection = config::ResolveScrapeSelection(file, c.options);
  if (!selection) return selection.error();
  c.selection = std::move(*selection);
  auto filter =
      collectors::DeviceFilter::New(c.selection.devicesInclude, c.selection.devicesExclude);
  if (!filter) return filter.error();
  c.deviceFilter = std::make_shared<const collectors::DeviceFilter>(std::move(*filter));
  auto names = collectors::DeviceFilter::New(c.selection.netns.include, c.selection.netns.exclude);
  if (!names) return names.error();
  c.netnsNames = std::move(*names);
  auto source = ChooseNetClassSource(c.options.netclassSource);
  if (!source) return source.error();
  c.netclassSource = *source;
  auto limits = config::ResolveLimits(file, c.options);
  if (!limits) return limits.error();
  c.limits = *limits;
  return {};
}

// The sockets systemd handed over; the configured address and port are then
// not used.
util::Result<std::vector<int>> HandedOverSockets(const std::string& listenAddress) {
  const auto handedOver = HandedOverDescriptors();
  if (!handedOver) {
    return util::Wrap(handedOver.error(), "--web.systemd-socket: {}", handedOver.error());
  }
  const int n = *handedOver;
  if (n == 0) {
    return util::Error("--web.systemd-socket: systemd handed over no socket (LISTEN_FDS)");
  }
  std::vector<int> sockets;
  for (int fd = kListenFdsStart; fd < kListenFdsStart + n; ++fd) {
    if (!IsListeningStreamSocket(fd)) {
      return util::Error(
          fmt::format("--web.systemd-socket: descriptor {} is not a listening stream socket", fd));
    }
    sockets.push_back(fd);
  }
  logger::Infof("Serving on the socket handed over by systemd; address and port {} are not used",
                listenAddress);
  return sockets;
}

}  // namespace

std::string ServiceConfig::ListenAddress() const {
  return fmt::format("{}:{}", common.address, common.port);
}

util::Result<ServiceConfig> ResolveServiceConfig(std::string name, std::string version,
                                                 config::CommandLine options) {
  ServiceConfig c;
  c.name = std::move(name);
  c.version = std::move(version);
  c.options = std::move(options);
  config::CheckOptions(c.options);
  config::ConfigFile file = config::LoadConfigFile(c.options.configFile);
  c.common = TakeCommonConfig(file);
  c.listenAddresses = c.options.listenAddresses.value_or(std::vector{c.ListenAddress()});
  if (auto r = SetupLog(c.common.logging); !r) return r.error();
  if (c.options.telemetryPath) {
    // Given on the command line, a path no route can take stops the start.
    if (const std::string_view problem = server::MetricsPathProblem(*c.options.telemetryPath);
        !problem.empty()) {
      return util::Error(fmt::format("--web.telemetry-path {}: {}",
                                     util::Quote(*c.options.telemetryPath), problem));
    }
    c.common.metricsPath = *c.options.telemetryPath;
  }
  if (auto r = SelectCollectors(file, c); !r) return r.error();
  if (c.selection.netns.enabled) {
    const std::string& path = c.selection.netns.path;
    if (const std::string_view problem =
            server::SecondMetricsPathProblem(path, c.common.metricsPath);
        !problem.empty()) {
      return util::Error(fmt::format("netns.path {}: {}", util::Quote(path), problem));
    }
  }
  if (!c.options.webConfigFile.empty()) {
    auto security = WebSecurity::Read(c.options.webConfigFile);
    if (!security) return security.error();
    c.security = std::move(*security);
  }
  if (c.options.webSystemdSocket) {
    auto sockets = HandedOverSockets(c.ListenAddress());
    if (!sockets) return sockets.error();
    c.listenSockets = std::move(*sockets);
  }
  c.settings = file.settings;
  c.settings.scrapeUri = c.options.scrapeUri;
  c.settingsMessages = std::move(file.settingsMessages);
  return c;
}

}  // namespace corvane::exporter
